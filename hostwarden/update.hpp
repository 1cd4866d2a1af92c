#pragma once

// The update routes: apply an uploaded or downloaded archive into the inactive installation
// folder, swap the active link over to it between the old code's stop script and the new code's
// start script, revert to the other folder, the active installation's metadata and the status.
//
// The handlers' work runs as a task of its own that the request only awaits: a client that goes
// away does not cancel it, so no lock is released while a job still writes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "hostwarden/system_text.hpp"
#include "hostwarden/transfer_lock.hpp"
#include "hostwarden/update_archive.hpp"
#include "hostwarden/util.hpp"

namespace vardel::hostwarden {

class Service;

// How long apply and revert wait for the exclusive hold of the update lock.
inline constexpr std::chrono::milliseconds kExclusiveLockWait{500};

struct UpdateOptions {
  std::chrono::milliseconds exclusive_wait = kExclusiveLockWait;
  // The hotspot configuration whose SSID the apply and revert answers carry.
  std::filesystem::path hostapd_conf{kHostapdConf};
  // The pace an upload or download keeps to hold the transfer lock against a newcomer.
  TransferPace transfer_pace;
};

// Fills in the apply, revert, active, status and status-stream handlers of the service.
void install_update_routes(Service& service, UpdateOptions options = {});

// How long a stop lets the update work under way (an apply's script, a swap's scripts) go on: well
// inside a service manager's stop time (systemd's is 90 s), so no script is killed midway.
inline constexpr std::chrono::seconds kUpdateStopWait{60};

// How long the next start lets update_start.sh run when it finishes or rolls back a swap that never
// ended; past it the script is ended and a later start tries again (a few at most).
inline constexpr std::chrono::seconds kUnfinishedSwapScriptWait{300};

// At the service's start, once it listens, holding the update lock and the home lock (a flock on
// the ostrand_home folder that an apply and its swap hold too, so another hostwarden still at work
// keeps its files and its swap record; when it holds the lock, nothing is done), as a task beside
// the serving: a swap record left by a kill, a cut or the stop's bound is finished (the link moved:
// the new code's update_start.sh runs again) or rolled back (it did not: the active code's
// update_start.sh runs), the script bounded by `script_wait` and the attempts counted in the
// record, a few starts at most; then an unpacked update ("vardel_update") left before its apply
// ended is renamed to a name of this start's own and removed on the blocking pool.
void clear_unused_extraction(Service& service, const boost::asio::any_io_executor& executor,
                             std::chrono::seconds script_wait = kUnfinishedSwapScriptWait);

// The stop's wait for the update work under way (Service::update_work) to end, at most
// kUpdateStopWait after `since` (said at ERROR when it does not).
boost::asio::awaitable<void> let_update_work_end(Service& service, std::chrono::steady_clock::time_point since);

// (active folder, inactive folder) from the target of ostrand_home/"vardel_link".
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, MainError> get_vardel_dirs(
    const std::filesystem::path& home);

// The answer of apply and revert: {"message": ..., "ssid": the hotspot's SSID, or null when its
// configuration cannot be read}.
boost::asio::awaitable<Response> wifi_response(std::string message, std::filesystem::path hostapd_conf);

// Runs a blocking job on the pool; a job that is lost (the pool dropped it or it threw) is
// JoinError.
template <class T>
using Job = std::function<std::expected<T, MainError>()>;
boost::asio::awaitable<std::expected<Metadata, MainError>> run_metadata_job(Job<Metadata> job);
boost::asio::awaitable<std::expected<std::string, MainError>> run_text_job(Job<std::string> job);
boost::asio::awaitable<std::expected<void, MainError>> run_void_job(Job<void> job);

// Set by a detached work once it has begun what must go on to its end (an apply or revert holding
// the update lock, a transfer holding the file).
using WorkBegun = std::shared_ptr<bool>;
// Runs a handler's work as a task of its own and awaits its answer. A client that goes away before
// the work has set `begun` ends the work with its request (a work waiting for a lock is no more
// than its request: left running, each reset request left one behind); once begun, it cancels only
// the wait, never the work (no lock is released while a job still writes), and the lock it holds
// lets no second one begin.
// `on_gone`, when the work has set it, is called instead when the request goes after the work has
// begun: how a work that may end with its client (a download: its part stays for a resume) is
// told so.
using RequestGone = std::shared_ptr<std::function<void()>>;
boost::asio::awaitable<Response> run_detached(boost::asio::awaitable<Response> work, WorkBegun begun,
                                              RequestGone on_gone = nullptr);

// The upload and download routes (transfer.cpp); install_update_routes calls it.
void install_transfer_routes(Service& service, TransferPace pace = {});

// get_file_metadata: the metadata of an installed folder or the active link, read on the pool.
// In the turn of `owner` (client_of), withdrawn if its request goes before it starts.
boost::asio::awaitable<std::expected<Metadata, MainError>> get_file_metadata(std::filesystem::path folder,
                                                                             std::string owner = {});

}  // namespace vardel::hostwarden

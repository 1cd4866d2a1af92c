#pragma once

// The service object and main_main: the router with its layers, the listener on port 2470, and
// the graceful shutdown on SIGINT, SIGTERM or the internal signal (shutdown(), after an update or
// a revert).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/shared_mutex.hpp"
#include "hostwarden/configuration.hpp"
#include "hostwarden/routes.hpp"
#include "hostwarden/sse.hpp"
#include "hostwarden/static_files.hpp"
#include "hostwarden/transport/server.hpp"
#include "hostwarden/util.hpp"
#include "shell/program.hpp"

namespace vardel::hostwarden {

inline constexpr std::string_view kVersion = VARDEL_VERSION;
inline constexpr std::string_view kListenAddress = "0.0.0.0";
inline constexpr std::uint16_t kListenPort = 2470;

class Service;

struct ServiceOptions {
  std::string address{kListenAddress};
  std::uint16_t port = kListenPort;
  std::filesystem::path static_folder{kStaticFolder};
  ServerLimits limits;
  // Replaces the check of free heap after a release (tests count the checks); empty: the real one.
  std::function<void()> memory_check;
  // Called once the listener is bound (tests learn the port and reach the service).
  std::function<void(Service&, std::uint16_t port)> on_listening;
  // Fills in the route handlers and the channel closing of the modules built on this frame.
  std::function<void(Service&)> install;
};

class Service {
 public:
  explicit Service(Configuration configuration);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Configuration& configuration() const noexcept { return configuration_; }

  // UPDATE_LOCK (uploads, downloads and the active query share it; apply and revert hold it
  // alone, through their swap) and UPDATE_FILE_LOCK (one upload or download at a time).
  async::SharedMutex update_lock;
  async::SharedMutex update_file_lock;
  // Set while a start's own update work (an unfinished swap's script, removals) holds UPDATE_LOCK
  // alone: it moves neither the link nor an installation's metadata, so the active query still reads.
  bool update_lock_keeps_link = false;
  // Update work a stop lets end by itself (an apply until it has handed over to its swap or given
  // up, then the swap): counted while it runs; main_main waits for it before it returns.
  int update_work = 0;
  // Stop requested when the graceful shutdown begins: an apply then begins no script and no swap,
  // and the blocking jobs of an update (unpacking, removing a folder) end between two writes.
  std::stop_source stop;
  bool stopping() const noexcept { return stop.stop_requested(); }

  // SHUTDOWN_SIGNAL: takes the sending side out of its slot and fires it; the server then shuts
  // down gracefully. Later calls do nothing. Any thread.
  void shutdown();
  // Puts the internal signal's sending side into the slot (main_main does it when serving starts).
  void arm_shutdown(std::function<void()> sender);

  RouteHandlers handlers;

  // The four event channels, created with the service and living as long as it.
  const ChannelData& update_channel() const noexcept { return channels_.update; }
  const ChannelData& containers_channel() const noexcept { return channels_.containers; }
  const ChannelData& services_channel() const noexcept { return channels_.services; }
  const ChannelData& system_stats_channel() const noexcept { return channels_.system_stats; }
  // close_all: closes the four channels (update, containers, services, system statistics, in that
  // order), which ends every open event stream; then the close_channels hook, when set. The
  // graceful shutdown calls it once.
  void close_all();
  std::function<void()> close_channels;

 private:
  Configuration configuration_;
  Channels channels_;
  std::mutex shutdown_mutex_;
  std::optional<std::function<void()>> shutdown_sender_;
};

// main_main: serves until a graceful shutdown completes; IoError when the port cannot be bound.
boost::asio::awaitable<std::expected<void, MainError>> main_main(Configuration configuration, ServiceOptions options);

// The program's member of its joined group: main_main with the board's constants, then "Stopping".
shell::MemberTask run_hostwarden(Configuration configuration, ServiceOptions options = {});

}  // namespace vardel::hostwarden

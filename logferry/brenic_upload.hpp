#pragma once

// upload_to_brenic: the log shipper's task. It watches the log folders, queues the compressed
// files that the upload filters admit, and once a period asks the log-upload service, file by
// file, whether it holds each one, uploading those it does not.
//
// The folders and the period are parameters (UploadSettings) so tests use temp folders and a short
// pass; the program passes the board's five folders and 60 s.

#include <array>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_client/brenic.hpp"
#include "logferry/admission.hpp"
#include "logferry/configuration.hpp"
#include "logferry/error.hpp"
#include "parameter_store/parameter_store.hpp"
#include "reloadable_log/repeat.hpp"

namespace vardel::logferry {

inline constexpr std::string_view kUploadTarget = "logferry::brenic_upload";
inline constexpr std::string_view kUploadTaskName = "upload_to_brenic";
inline constexpr std::string_view kDeviceClass = "Vardel";
inline constexpr std::string_view kProduct = "korvalin";
inline constexpr std::chrono::seconds kPassPeriod{60};
inline constexpr std::array<std::string_view, 5> WATCHED_FOLDERS = {
    "/var/log/ostrand/fieldhub",          "/var/log/ostrand/samplejournal", "/var/log/ostrand/tarn_modem",
    "/var/log/ostrand/tarn_modem_status", "/var/log/ostrand/tarn_spi",
};

struct UploadSettings {
  std::vector<std::filesystem::path> folders;
  std::chrono::milliseconds period = kPassPeriod;

  // WATCHED_FOLDERS and 60 s.
  static UploadSettings board();
};

// The quoted form of a path or a body in log lines: double quotes, escapes.
std::string quote_text(std::string_view text);

// What the task keeps between passes: the identification values and the upload queue. Only the task touches it, on the loop thread. Identity changes and file events are
// served while a pass runs (a transfer may take minutes); the pass works on the queue as it found
// it, and the paths admitted meanwhile go behind it, as if they had waited for the pass to end.
class Uploader {
 public:
  Uploader(api_client::BrenicClient client, std::string token) : client_(std::move(client)), token_(std::move(token)) {}

  std::vector<std::string> filters;
  std::string serial;
  std::string tag;

  // Applies the admission rule; an admitted path is logged and appended to the queue.
  void offer(const std::filesystem::path& path);
  // Lists the folder's entries (one level) and offers each, in the listing's order.
  std::expected<void, utils::IoError> list_folder(const std::filesystem::path& folder);

  // One upload pass over the queue. A check that fails without an answer ends the pass (the service
  // is away), unless it ran out of time: then the file goes to the back like a refused one and the
  // next file is checked. Every file that failed is tried again at the next pass. Fails only with
  // HttpError (an unexpected answer's body).
  boost::asio::awaitable<std::expected<void, LogferryError>> pass();

  const std::deque<std::filesystem::path>& queue() const noexcept { return queue_; }

 private:
  api_client::BrenicClient client_;
  std::string token_;
  std::deque<std::filesystem::path> queue_;
  // The lines an answer (or its absence) repeats for every queued file and every pass: one
  // condition each, a failure of the same kind or a refusal of the same status, whatever figures or
  // body its text carries.
  struct Lines {
    log::RepeatedLine check_failed;
    log::RepeatedLine upload_failed;
    log::RepeatedLine refused;
  };
  std::unique_ptr<Lines> lines_ = std::make_unique<Lines>();
};

struct FileEvents;
// A batch of file events: each closed file offered (TRACE "File changed: {}"); lost events (an
// inotify queue overflow) logged at WARN and every folder listed again.
void handle_file_events(Uploader& uploader, const FileEvents& events,
                        const std::vector<std::filesystem::path>& folders);

boost::asio::awaitable<std::expected<void, LogferryError>> upload_to_brenic(Configuration config,
                                                                            parameter_store::ParameterStore store,
                                                                            api_client::BrenicClient client,
                                                                            UploadSettings settings);

}  // namespace vardel::logferry

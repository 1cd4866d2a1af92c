#include "logferry/brenic_upload.hpp"

#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/select.hpp"
#include "async/until_closed.hpp"
#include "disable/disable.hpp"
#include "logferry/file_watch.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/utf8.hpp"
#include "timing/interval_runner.hpp"

namespace vardel::logferry {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace params = parameter_store::params;
using Identity = std::tuple<std::vector<std::string>, std::string, std::string>;

namespace {

void take_identity(Uploader& uploader, Identity identity) {
  uploader.filters = std::move(std::get<0>(identity));
  uploader.serial = std::move(std::get<1>(identity));
  uploader.tag = std::move(std::get<2>(identity));
  if (uploader.serial.empty())
    LOG_WARN(kUploadTarget, "Should have a valid ASSET_SERIAL before logs will be uploaded.");
  if (uploader.tag.empty()) LOG_WARN(kUploadTarget, "Should have a valid BRENIC_TAG before logs will be uploaded.");
}

// After lost events: every folder listed again. A folder that cannot be listed now (removed while
// running) is logged and the others are still listed; duplicates in the queue are harmless.
void relist(Uploader& uploader, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (auto listed = uploader.list_folder(folder); !listed) {
      LOG_ERROR_CONDITION(kUploadTarget, "{}", LogferryError::io(listed.error(), folder.native()).display());
    }
  }
}

// The quoted body (only a preview is kept of it); "..." after it when it went on.
std::string body_of(const api_client::HttpResponse& response) {
  std::string shown = quote_text(response.text());
  if (response.body_cut) shown += "...";
  return shown;
}

bool is_timeout(const api_client::ApiError& error) {
  const auto* request = error.request_error();
  return request != nullptr && request->is_timeout();
}

// Serves identity changes and file events while a pass runs, until the pass ends (and cancels this:
// a cancelled select takes nothing, and what it took is handled before the next wait).
template <class IdentitySource>
asio::awaitable<void> serve_events(Uploader& uploader, IdentitySource& identity, FileWatch& files,
                                   const std::vector<fs::path>& folders) {
  for (;;) {
    auto next = co_await async::select(async::SelectPolicy::FixedPriority, identity, files);
    if (next.index() == 0) {
      take_identity(uploader, std::move(std::get<0>(next)));
    } else {
      handle_file_events(uploader, std::get<1>(next), folders);
    }
  }
}

// A pass, with identity changes and file events served beside it: a slow transfer holds neither.
template <class IdentitySource>
asio::awaitable<std::expected<void, LogferryError>> run_pass(Uploader& uploader, IdentitySource& identity,
                                                             FileWatch& files, const std::vector<fs::path>& folders) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto outcome = co_await (uploader.pass() || serve_events(uploader, identity, files, folders));
    co_return std::get<0>(std::move(outcome));
  } catch (const asio::multiple_exceptions& e) {
    // Both cancelled at once (the program is stopping): that is a cancellation, not a fault.
    std::rethrow_exception(e.first_exception());
  }
}

}  // namespace

UploadSettings UploadSettings::board() {
  UploadSettings settings;
  for (std::string_view folder : WATCHED_FOLDERS) settings.folders.emplace_back(folder);
  settings.period = kPassPeriod;
  return settings;
}

std::string quote_text(std::string_view text) { return utils::debug_quote(text); }

void Uploader::offer(const fs::path& path) {
  switch (admit(path, filters)) {
    case Admission::Admitted:
      LOG_INFO(kUploadTarget, "Queuing {} for upload", quote_text(path.native()));
      queue_.push_back(path);
      return;
    case Admission::NotHeaderSafe:
      LOG_WARN(kUploadTarget, "{} not queued: name not allowed in a header", quote_text(path.native()));
      return;
    case Admission::NotGz:
    case Admission::NoFilterMatch:
      return;
  }
}

std::expected<void, utils::IoError> Uploader::list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(utils::IoError::from_os(ec));
  for (const fs::directory_iterator end; it != end;) {
    offer(it->path());
    it.increment(ec);
    if (ec) return std::unexpected(utils::IoError::from_os(ec));
  }
  return {};
}

asio::awaitable<std::expected<void, LogferryError>> Uploader::pass() {
  if (queue_.empty()) co_return std::expected<void, LogferryError>{};
  LOG_DEBUG(kUploadTarget, "{} logs waiting for upload", queue_.size());
  // The pass works on the queue as it found it; paths admitted meanwhile wait behind it all.
  std::deque<fs::path> taking = std::exchange(queue_, {});
  std::vector<fs::path> retry_list;
  const std::string device_class(kDeviceClass);
  const std::string product(kProduct);
  while (!taking.empty()) {
    fs::path path = std::move(taking.front());
    taking.pop_front();
    const std::string shown = quote_text(path.native());
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) {
      LOG_ERROR(kUploadTarget, "{} no longer exists, removing from upload queue (likely deleted by logrotate)", shown);
      continue;
    }
    LOG_DEBUG(kUploadTarget, "Checking {}...", shown);
    // The identification is read now: a change during the pass counts from the next request on.
    auto checked = co_await client_.check(token_, path, device_class, serial, tag, product);
    if (!checked) {
      LOG_ERROR_REPEAT_KEY(lines_->check_failed, "", checked.error().condition(), kUploadTarget,
                           "Failed to check file: {}", checked.error().debug());
      retry_list.push_back(std::move(path));
      if (!is_timeout(checked.error())) break;
      // An answer that did not end in time (a peer sending a byte now and then): the file goes to
      // the back like a refused one, and the others still get their turn.
      continue;
    }
    lines_->check_failed.normal();
    if (checked->status == 200) {
      LOG_INFO(kUploadTarget, "{} already uploaded", shown);
      continue;
    }
    if (checked->status != 204) {
      LOG_ERROR_REPEAT_KEY(lines_->refused, "", std::to_string(checked->status), kUploadTarget,
                           "Response from server ({}): {}", checked->status, body_of(*checked));
      retry_list.push_back(std::move(path));
      continue;
    }
    LOG_INFO(kUploadTarget, "{} not yet uploaded", shown);
    LOG_DEBUG(kUploadTarget, "Uploading {}...", shown);
    auto uploaded = co_await client_.upload(token_, path, device_class, serial, tag, product);
    if (!uploaded) {
      LOG_ERROR_REPEAT_KEY(lines_->upload_failed, "", uploaded.error().condition(), kUploadTarget,
                           "Failed to upload file: {}", uploaded.error().debug());
      retry_list.push_back(std::move(path));
      continue;
    }
    lines_->upload_failed.normal();
    if (uploaded->status == 201) {
      LOG_INFO(kUploadTarget, "{} uploaded to Brenic", shown);
    } else if (uploaded->status == 304) {
      LOG_WARN(kUploadTarget, "{} already exists in Brenic", shown);
    } else {
      LOG_ERROR_REPEAT_KEY(lines_->refused, "", std::to_string(uploaded->status), kUploadTarget,
                           "Response from server ({}): {}", uploaded->status, body_of(*uploaded));
      retry_list.push_back(std::move(path));
    }
  }
  // The paths not taken keep their place; failures go to the back, in order, and the paths admitted
  // during the pass after them.
  std::deque<fs::path> arrived = std::exchange(queue_, {});
  queue_ = std::move(taking);
  for (auto& path : retry_list) queue_.push_back(std::move(path));
  for (auto& path : arrived) queue_.push_back(std::move(path));
  co_return std::expected<void, LogferryError>{};
}

void handle_file_events(Uploader& uploader, const FileEvents& events, const std::vector<fs::path>& folders) {
  for (const fs::path& path : events.closed) {
    LOG_TRACE(kUploadTarget, "File changed: {}", quote_text(path.native()));
    uploader.offer(path);
  }
  if (events.lost) {
    // The kernel dropped events: files closed meanwhile would never be queued.
    LOG_WARN(kUploadTarget, "File events were lost (inotify queue overflow); listing the folders again");
    relist(uploader, folders);
  }
}

asio::awaitable<std::expected<void, LogferryError>> upload_to_brenic(Configuration config,
                                                                     parameter_store::ParameterStore store,
                                                                     api_client::BrenicClient client,
                                                                     UploadSettings settings) {
  using Result = std::expected<void, LogferryError>;
  if (disable::returning_early(kUploadTaskName, kUploadTarget)) co_return Result{};
  if (config.brenic_token.empty()) {
    LOG_ERROR(kUploadTarget,
              "Must have a valid BRENIC_TOKEN before logs will be uploaded. Please update the environment and "
              "restart the service.");
    co_return Result{};
  }
  Uploader uploader(std::move(client), config.brenic_token);
  utils::IntervalRunner runner(settings.period);

  auto watch = store.get_watch(std::tuple{params::BRENIC_UPLOAD_FILTERS, params::ASSET_SERIAL, params::BRENIC_TAG});
  if (!watch) co_return std::unexpected(LogferryError::parameter_store(watch.error()));

  auto files = FileWatch::create(co_await asio::this_coro::executor);
  if (!files) co_return std::unexpected(LogferryError::file_watch(files.error(), "inotify"));

  auto filters = co_await store.get(params::BRENIC_UPLOAD_FILTERS);
  if (!filters) co_return std::unexpected(LogferryError::parameter_store(filters.error()));
  uploader.filters = std::move(*filters);

  for (const fs::path& folder : settings.folders) {
    if (auto added = files->add_folder(folder); !added) {
      co_return std::unexpected(LogferryError::file_watch(added.error(), folder.native()));
    }
    auto listed = uploader.list_folder(folder);
    if (!listed) co_return std::unexpected(LogferryError::io(listed.error(), folder.native()));
  }

  async::UntilClosed identity(*watch);
  for (;;) {
    auto next = co_await async::select(async::SelectPolicy::FixedPriority, identity, *files, runner);
    switch (next.index()) {
      case 0:
        take_identity(uploader, std::move(std::get<0>(next)));
        break;
      case 1:
        handle_file_events(uploader, std::get<1>(next), settings.folders);
        break;
      default: {
        auto passed = co_await run_pass(uploader, identity, *files, settings.folders);
        if (!passed) co_return passed;
        break;
      }
    }
  }
}

}  // namespace vardel::logferry

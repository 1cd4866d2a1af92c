#include "hostwarden/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "async/queue.hpp"
#include "async/shared_mutex.hpp"
#include "hostwarden/routes.hpp"
#include "hostwarden/hostwarden.hpp"
#include "hostwarden/sse.hpp"
#include "hostwarden/system_text.hpp"
#include "hostwarden/update_util.hpp"
#include "reloadable_log/log.hpp"
#include "system/external_command.hpp"
#include "formats/json.hpp"
#include "text/utf8.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace update_util;

namespace {

MainError join_error(std::string text) { return {MainError::Kind::JoinError, std::move(text)}; }

// In the turn of `owner` (client_of; "" for the service's own work). A job whose awaiting task has
// gone before its turn never starts.
template <class T>
asio::awaitable<std::expected<T, MainError>> run_job(Job<T> job, std::string owner = {}) {
  std::expected<T, MainError> result = std::unexpected(join_error("the blocking job was lost"));
  try {
    result = co_await async::run_blocking_for(std::move(owner), std::move(job));
  } catch (const std::exception& error) {
    result = std::unexpected(join_error(error.what()));
  }
  co_return result;
}

// A job on its own duplicate of the descriptor (closed when the job ends).
template <class T, class F>
asio::awaitable<std::expected<T, MainError>> run_on_duplicate(int fd, F work) {
  int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) co_return std::unexpected(io_errno(errno));
  auto owned = std::make_shared<Fd>(duplicate);
  Job<T> job = [owned, work]() { return work(owned->get()); };
  co_return co_await run_job<T>(std::move(job));
}

// Removes a folder with everything in it; not existing is fine.
std::expected<void, MainError> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_code(ec));
  return {};
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The shared state of the update routes: the service (for its locks, channel and shutdown) and the
// options. Tasks hold it while they run.
struct UpdateContext {
  Service* service;
  UpdateOptions options;

  const ChannelData& channel() const { return service->update_channel(); }
  fs::path home(std::string_view name) const { return service->configuration().home_path(name); }
};
using Context = std::shared_ptr<const UpdateContext>;

// Publishes a status word as a JSON string, then lets waiting streams take it.
asio::awaitable<void> publish(const Context& ctx, std::string_view word) {
  return ctx->channel().send_yield(json_string(word));
}

// Runs a script with bash in `folder`: each line logged at INFO and published JSON-encoded.
asio::awaitable<std::expected<void, MainError>> run_script(Context ctx, std::string name, fs::path folder) {
  LOG_INFO(kTarget, "Running {}", name);
  utils::LineCallback on_line = [ctx, name](std::string_view line) {
    LOG_INFO(kTarget, "{}: {}", name, line);
    ctx->channel().send(json_string(line));
  };
  std::vector<std::string> args{(folder / name).string()};
  std::optional<fs::path> directory = folder;
  // (The task is made before the co_await: g++ 12 mishandles temporaries inside co_await expressions.)
  auto task = utils::sh_command_streaming("bash", std::move(args), std::move(directory), std::move(on_line));
  auto ran = co_await std::move(task);
  if (!ran) co_return std::unexpected(MainError::io_error(std::move(ran).error()));
  co_return std::expected<void, MainError>{};
}

// ---- the swap ----------------------------------------------------------------------------------------

// Makes what was written so far durable before the link changes, so a power cut cannot leave
// the new link over empty files.
void sync_file_system(const fs::path& home) {
  Fd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::syncfs(fd.get());
}

std::expected<void, MainError> fsync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_errno(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(io_errno(errno));
  return {};
}

// Makes everything written beneath `folder` durable (its file system's dirty data and metadata),
// failing when the file system reports a lost write: an unpacked tree must be on disk before it
// takes an installation folder's name, or a power cut can leave that name over empty files.
std::expected<void, MainError> sync_tree(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_errno(errno));
  if (::syncfs(fd.get()) != 0) return std::unexpected(io_errno(errno));
  return {};
}

asio::awaitable<std::expected<void, MainError>> vardel_folder_swap(Context ctx, fs::path new_folder,
                                                                   async::SharedMutex::Hold hold,
                                                                   std::shared_ptr<SendOnDrop> guard) {
  LOG_INFO(kTarget, "Beginning Vardel folder swap.");
  const fs::path link = ctx->home("vardel_link");
  const fs::path temp_link = ctx->home("vardel_link_temp");
  if (is_file(link / "update_stop.sh")) {
    auto task = run_script(ctx, "update_stop.sh", link);
    auto stopped = co_await std::move(task);
    if (!stopped) co_return stopped;
  }
  co_await publish(ctx, "swapping to new code");
  LOG_INFO(kTarget, "Swapping to new source code.");
  sync_file_system(ctx->service->configuration().ostrand_home);
  std::error_code ec;
  fs::remove(temp_link, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) co_return std::unexpected(io_code(ec));
  ec.clear();
  fs::create_symlink(new_folder, temp_link, ec);
  if (ec) co_return std::unexpected(io_code(ec));
  fs::rename(temp_link, link, ec);
  if (ec) co_return std::unexpected(io_code(ec));
  // The rename should reach the disk before the new code starts; but the link has moved whatever
  // the sync says, so the new code's start script runs even when it fails.
  if (auto synced = fsync_folder(ctx->service->configuration().ostrand_home); !synced) {
    LOG_WARN(kTarget, "Could not sync the swapped link to disk: {}", synced.error().display());
  }
  if (is_file(link / "update_start.sh")) {
    auto task = run_script(ctx, "update_start.sh", link);
    auto started = co_await std::move(task);
    if (!started) co_return started;
  }
  co_await publish(ctx, "swap ok");
  guard->cancel();
  hold.release();
  co_return std::expected<void, MainError>{};
}

asio::awaitable<void> swap_task(Context ctx, fs::path new_folder, async::SharedMutex::Hold hold,
                                std::shared_ptr<SendOnDrop> guard) {
  auto task = vardel_folder_swap(ctx, std::move(new_folder), std::move(hold), std::move(guard));
  auto swapped = co_await std::move(task);
  if (!swapped) LOG_ERROR(kTarget, "Swap failed: {}", swapped.error().display());
  ctx->service->shutdown();
}

void start_swap(Context ctx, fs::path new_folder, async::SharedMutex::Hold hold, std::shared_ptr<SendOnDrop> guard,
                const asio::any_io_executor& executor) {
  asio::co_spawn(executor, swap_task(ctx, std::move(new_folder), std::move(hold), std::move(guard)), asio::detached);
}

// ---- apply -----------------------------------------------------------------------------------------

asio::awaitable<std::expected<Response, MainError>> apply_steps(Context ctx, std::string version,
                                                                async::SharedMutex::Hold& hold,
                                                                std::shared_ptr<SendOnDrop>& guard) {
  auto running_task = get_file_metadata(ctx->home("vardel_link"));
  auto running = co_await std::move(running_task);
  if (!running) co_return std::unexpected(std::move(running).error());
  co_await publish(ctx, "validating");

  const fs::path archive_path = get_update_file_path();
  auto opened = open_update_temp_file(archive_path, O_RDONLY);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  Fd archive = std::move(*opened);
  auto scan_task = run_on_duplicate<Metadata>(archive.get(), [](int fd) { return metadata_from_archive(fd); });
  auto metadata = co_await std::move(scan_task);
  if (!metadata) co_return std::unexpected(std::move(metadata).error());
  if (auto refusal = validate_metadata(version, *metadata, *running)) co_return std::move(*refusal);
  if (::lseek(archive.get(), 0, SEEK_SET) < 0) co_return std::unexpected(io_errno(errno));

  co_await publish(ctx, "extracting");
  LOG_INFO(kTarget, "Decompressing...");
  const fs::path extraction = ctx->home("vardel_update");
  if (auto removed = remove_tree(extraction); !removed) co_return std::unexpected(std::move(removed).error());
  auto unpack_task =
      run_on_duplicate<void>(archive.get(), [extraction](int fd) { return unpack_archive(fd, extraction); });
  auto unpacked = co_await std::move(unpack_task);
  if (!unpacked) co_return std::unexpected(std::move(unpacked).error());

  co_await publish(ctx, "checking integrity");
  LOG_INFO(kTarget, "Checking update integrity...");
  Job<std::string> hash_job = [extraction, product = metadata->product, unhashed = metadata->unhashed] {
    return tree_hash(extraction, product, unhashed);
  };
  auto hash_task = run_job<std::string>(std::move(hash_job));
  auto hash = co_await std::move(hash_task);
  if (!hash) co_return std::unexpected(std::move(hash).error());
  LOG_INFO(kTarget, "included hash: {}", metadata->hash);
  LOG_INFO(kTarget, "calculated hash: {}", *hash);
  if (*hash != metadata->hash) {
    LOG_ERROR(kTarget, "Invalid hash.");
    co_return text_response(422, "Invalid hash.");
  }
  for (std::string_view script : {"update_start.sh", "update_stop.sh"}) {
    if (!is_file(extraction / script)) {
      std::string text = fmt::format("{} not found in update archive.", script);
      LOG_ERROR(kTarget, "{}", text);
      co_return text_response(422, std::move(text));
    }
  }
  if (is_file(extraction / "after_extract.sh")) {
    auto task = run_script(ctx, "after_extract.sh", extraction);
    auto ran = co_await std::move(task);
    if (!ran) co_return std::unexpected(std::move(ran).error());
  }

  auto dirs = get_vardel_dirs(ctx->service->configuration().ostrand_home);
  if (!dirs) co_return std::unexpected(std::move(dirs).error());
  // (No structured bindings in coroutines: g++ 12 destroys them twice.)
  fs::path active = std::move(dirs->first);
  fs::path inactive = std::move(dirs->second);
  LOG_INFO(kTarget, "Currently running from {}, update will replace {}", utils::debug_quote(active.string()),
           utils::debug_quote(inactive.string()));

  co_await publish(ctx, "moving files");
  LOG_INFO(kTarget, "Moving");
  // The tree (with what after_extract.sh changed) reaches the disk before the old installation is
  // removed; the swap syncs again (the rename with it) before it points the link at the folder.
  Job<void> sync_job = [extraction] { return sync_tree(extraction); };
  auto sync_task = run_job<void>(std::move(sync_job));
  if (auto synced = co_await std::move(sync_task); !synced) co_return std::unexpected(std::move(synced).error());
  if (auto removed = remove_tree(inactive); !removed) co_return std::unexpected(std::move(removed).error());
  std::error_code ec;
  fs::rename(extraction, inactive, ec);
  if (ec) co_return std::unexpected(io_code(ec));

  // The answer is made before the swap starts, so that it is sent before the swap can end.
  auto answer_task = wifi_response("Controller update started", ctx->options.hostapd_conf);
  Response answer = co_await std::move(answer_task);
  auto executor = co_await asio::this_coro::executor;
  start_swap(ctx, inactive, std::move(hold), std::move(guard), executor);
  co_return answer;
}

asio::awaitable<Response> apply_work(Context ctx, std::string version, WorkBegun begun) {
  auto hold = co_await ctx->service->update_lock.lock_for(ctx->options.exclusive_wait);
  if (!hold) co_return error_response(MainError::conflict("Update in progress"));
  *begun = true;
  auto guard = std::make_shared<SendOnDrop>(ctx->channel(), "null");
  auto task = apply_steps(ctx, std::move(version), *hold, guard);
  auto result = co_await std::move(task);
  if (!result) co_return error_response(result.error());
  co_return std::move(*result);
}

// ---- revert ----------------------------------------------------------------------------------------

asio::awaitable<Response> revert_work(Context ctx, WorkBegun begun) {
  auto hold = co_await ctx->service->update_lock.lock_for(ctx->options.exclusive_wait);
  if (!hold) co_return error_response(MainError::conflict("Update in progress"));
  *begun = true;
  auto guard = std::make_shared<SendOnDrop>(ctx->channel(), "null");
  auto dirs = get_vardel_dirs(ctx->service->configuration().ostrand_home);
  if (!dirs) co_return error_response(dirs.error());
  fs::path active = std::move(dirs->first);
  fs::path inactive = std::move(dirs->second);
  // Swapping to an empty or half-removed folder would leave the board without software.
  auto installed_task = get_file_metadata(inactive);
  auto installed = co_await std::move(installed_task);
  if (!installed) {
    LOG_ERROR(kTarget, "No installation to revert to in {}: {}", inactive.string(), installed.error().display());
    co_return error_response(MainError::conflict("No installation to revert to"));
  }
  // A tree that never reached the disk whole (a power cut while it was unpacked or removed) keeps
  // its metadata but not its content: only a tree that still has its recorded hash is switched to.
  Job<std::string> hash_job = [inactive, product = installed->product, unhashed = installed->unhashed] {
    return tree_hash(inactive, product, unhashed);
  };
  auto hash_task = run_job<std::string>(std::move(hash_job));
  auto hash = co_await std::move(hash_task);
  if (!hash || *hash != installed->hash) {
    LOG_ERROR(kTarget, "Not reverting to {}: its files do not match its recorded hash ({})", inactive.string(),
              hash ? fmt::format("calculated {}, recorded {}", *hash, installed->hash) : hash.error().display());
    co_return error_response(MainError::conflict("No installation to revert to"));
  }
  LOG_INFO(kTarget, "Currently running from {}, reverting to {}", utils::debug_quote(active.string()),
           utils::debug_quote(inactive.string()));
  auto answer_task = wifi_response("Controller revert started", ctx->options.hostapd_conf);
  Response answer = co_await std::move(answer_task);
  auto executor = co_await asio::this_coro::executor;
  start_swap(ctx, inactive, std::move(*hold), std::move(guard), executor);
  co_return answer;
}

// ---- active and status ------------------------------------------------------------------------------

// Only reads: it ends with its request (the shared hold let go, its job withdrawn if not started).
// (Run as a task of its own, each reset request left its hold and its job behind it: 150,000 of
// them in two seconds held 50 MB and kept a newcomer's files waiting seconds.)
asio::awaitable<Response> active_work(Context ctx, std::string owner) {
  auto hold = ctx->service->update_lock.try_lock_shared();
  if (!hold) co_return error_response(MainError::conflict("Update in progress"));
  auto task = get_file_metadata(ctx->home("vardel_link"), std::move(owner));
  auto metadata = co_await std::move(task);
  if (!metadata) co_return error_response(metadata.error());
  co_return json_response(200, metadata_to_json(*metadata));
}

}  // namespace

asio::awaitable<Response> run_detached(asio::awaitable<Response> work, WorkBegun begun, RequestGone on_gone) {
  auto queue = async::make_queue<Response>();
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(stop->slot(), [sender = std::move(queue.first), stop](
                                                                std::exception_ptr error, Response response) {
                   if (error) {
                     std::string what = "the update task ended without an answer";
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     response = error_response(join_error(std::move(what)));
                   }
                   sender.send(std::move(response));
                 }));
  // A request that goes away before its work has begun ends that work with it.
  struct EndUnbegun {
    std::shared_ptr<asio::cancellation_signal> stop;
    WorkBegun begun;
    RequestGone on_gone;
    ~EndUnbegun() {
      if (!stop) return;
      if (!*begun) {
        stop->emit(asio::cancellation_type::terminal);
      } else if (on_gone && *on_gone) {
        (*on_gone)();
      }
    }
  } end_unbegun{stop, begun, std::move(on_gone)};
  auto answer = co_await queue.second.receive();
  end_unbegun.stop.reset();
  if (!answer) co_return error_response(join_error("the update task ended without an answer"));
  co_return std::move(*answer);
}

namespace {

struct VersionBody {
  std::string version;
};

std::expected<VersionBody, utils::JsonError> read_version(const utils::Json& tree) {
  if (!tree.is_object()) return std::unexpected(utils::json_errors::invalid_type(tree, "struct Version"));
  auto it = tree.find("version");
  if (it == tree.end()) return std::unexpected(utils::json_errors::missing_field("version"));
  if (!it->is_string()) return std::unexpected(utils::json_errors::invalid_type(*it, "a string").in_field("version"));
  return VersionBody{it->get<std::string>()};
}

asio::awaitable<Response> apply_handler(Context ctx, Request request) {
  auto tree = co_await read_json_value(request);
  if (!tree) co_return std::move(tree).error();
  auto body = read_version(*tree);
  if (!body) co_return json_shape_error(body.error());
  auto begun = std::make_shared<bool>(false);
  auto task = run_detached(apply_work(ctx, std::move(body->version), begun), begun);
  co_return co_await std::move(task);
}

asio::awaitable<Response> revert_handler(Context ctx) {
  auto begun = std::make_shared<bool>(false);
  auto task = run_detached(revert_work(ctx, begun), begun);
  co_return co_await std::move(task);
}

asio::awaitable<Response> status_handler(Context ctx) {
  co_return json_response(200, json_string(*ctx->channel().current()));
}

}  // namespace

// ---- public -------------------------------------------------------------------------------------------

asio::awaitable<std::expected<Metadata, MainError>> run_metadata_job(Job<Metadata> job) {
  co_return co_await run_job<Metadata>(std::move(job));
}
asio::awaitable<std::expected<std::string, MainError>> run_text_job(Job<std::string> job) {
  co_return co_await run_job<std::string>(std::move(job));
}
asio::awaitable<std::expected<void, MainError>> run_void_job(Job<void> job) {
  co_return co_await run_job<void>(std::move(job));
}

asio::awaitable<std::expected<Metadata, MainError>> get_file_metadata(fs::path folder, std::string owner) {
  Job<Metadata> job = [folder] { return read_folder_metadata(folder); };
  co_return co_await run_job<Metadata>(std::move(job), std::move(owner));
}

std::expected<std::pair<fs::path, fs::path>, MainError> get_vardel_dirs(const fs::path& home) {
  std::error_code ec;
  fs::path target = fs::read_symlink(home / "vardel_link", ec);
  if (ec) return std::unexpected(io_code(ec));
  const fs::path a = home / "vardel_A";
  const fs::path b = home / "vardel_B";
  if (target == a) return std::pair{a, b};
  if (target == b) return std::pair{b, a};
  return std::unexpected(MainError::custom(fmt::format("Unexpected vardel link: {}", target.string())));
}

asio::awaitable<Response> wifi_response(std::string message, fs::path hostapd_conf) {
  // The hotspot's SSID as its own reader gives it; null when the configuration cannot be read.
  auto config_task = WifiConfig::load(std::move(hostapd_conf));
  auto config = co_await std::move(config_task);
  std::optional<std::string> ssid;
  if (config) ssid = std::move(config->ssid);
  co_return json_response(200, to_json(WifiResponse{std::move(message), std::move(ssid)}));
}

namespace {

asio::awaitable<void> clear_extraction_task(fs::path extraction, async::SharedMutex::Hold hold) {
  Job<void> job = [extraction] { return remove_tree(extraction); };
  auto task = run_job<void>(std::move(job));
  if (auto removed = co_await std::move(task); !removed) {
    LOG_WARN(kTarget, "Cannot remove the unpacked update left in {}: {}", extraction.string(),
             removed.error().display());
  } else {
    LOG_INFO(kTarget, "Removed the unpacked update left in {} by an apply that never finished", extraction.string());
  }
  hold.release();
}

}  // namespace

void clear_unused_extraction(Service& service, const asio::any_io_executor& executor) {
  const fs::path extraction = service.configuration().home_path("vardel_update");
  std::error_code ec;
  // Only a folder: apply unpacks into one, and nothing else of that name is this service's to remove.
  if (!fs::is_directory(fs::symlink_status(extraction, ec))) return;
  auto hold = service.update_lock.try_lock();
  if (!hold) return;  // an apply is unpacking into it
  asio::co_spawn(executor, clear_extraction_task(extraction, std::move(*hold)), asio::detached);
}

void install_update_routes(Service& service, UpdateOptions options) {
  auto ctx = std::make_shared<const UpdateContext>(UpdateContext{&service, std::move(options)});
  service.handlers.update_apply = [ctx](Request request) { return apply_handler(ctx, std::move(request)); };
  service.handlers.update_revert = [ctx](Request) { return revert_handler(ctx); };
  service.handlers.update_active = [ctx](Request request) { return active_work(ctx, client_of(request)); };
  service.handlers.update_status = [ctx](Request) { return status_handler(ctx); };
  install_transfer_routes(service, ctx->options.transfer_pace);
}

}  // namespace vardel::hostwarden

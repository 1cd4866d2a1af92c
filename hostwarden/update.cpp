#include "hostwarden/update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// ---- what crosses processes ---------------------------------------------------------------------------

// Names under ostrand_home beside the installations.
constexpr std::string_view kHomeLockName = "vardel_update.lock";
constexpr std::string_view kSwapRecordName = "vardel_swap_begun";
constexpr std::string_view kIncompleteSuffix = ".incomplete";
// What the start-up cleanup renames an unpacked update to before it removes it.
constexpr std::string_view kRemovingPrefix = "vardel_update.removing-";
// How often an apply or revert tries the home lock again while it waits.
constexpr std::chrono::milliseconds kHomeLockRetry{20};

// The marker beside an installation folder that an apply is replacing.
fs::path incomplete_marker(const fs::path& folder) {
  return folder.parent_path() / (folder.filename().string() + std::string(kIncompleteSuffix));
}

std::expected<void, MainError> fsync_folder(const fs::path& folder);

// A small file written and made durable with its folder's entry.
std::expected<void, MainError> write_durably(const fs::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_errno(errno));
  while (!text.empty()) {
    const ssize_t put = ::write(fd.get(), text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(io_errno(errno));
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(io_errno(errno));
  return fsync_folder(path.parent_path());
}

// Removes a small file (not existing is fine) and makes the removal durable.
std::expected<void, MainError> remove_durably(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_errno(errno));
  return fsync_folder(path.parent_path());
}

// The lock that one hostwarden's apply, swap and start-up cleanup hold against another's (a second
// instance started while the first still drains): flock on ostrand_home/"vardel_update.lock",
// released by the kernel with its process however it ends. Its descriptor is close-on-exec: no
// script inherits it. nullptr with errno EWOULDBLOCK while another process holds it.
using HomeLock = std::shared_ptr<Fd>;
HomeLock try_home_lock(const fs::path& home) {
  Fd fd(::open((home / kHomeLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return nullptr;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return nullptr;
  }
  return std::make_shared<Fd>(std::move(fd));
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

// Update work a stop lets end by itself (an apply, then its swap): counted while it runs.
struct UpdateWork {
  explicit UpdateWork(Service* s) : service(s) { ++service->update_work; }
  ~UpdateWork() { --service->update_work; }
  UpdateWork(const UpdateWork&) = delete;
  UpdateWork& operator=(const UpdateWork&) = delete;
  Service* service;
};
using WorkHold = std::shared_ptr<UpdateWork>;

// What the swap holds until it ends: the update lock of this process, the home lock against
// others, and its count as update work.
struct SwapHolds {
  async::SharedMutex::Hold hold;
  HomeLock home_lock;
  WorkHold work;
};

// Takes the home lock, trying again until `deadline`; 409 "Update in progress" while another
// process holds it, IoError when the lock file cannot be opened.
asio::awaitable<std::expected<HomeLock, MainError>> take_home_lock(Context ctx,
                                                                   std::chrono::steady_clock::time_point deadline) {
  const fs::path& home = ctx->service->configuration().ostrand_home;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    if (HomeLock lock = try_home_lock(home)) co_return lock;
    if (errno != EWOULDBLOCK) co_return std::unexpected(io_errno(errno));
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(MainError::conflict("Update in progress"));
    timer.expires_after(kHomeLockRetry);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The stop has begun: an apply begins no script and no swap after it, and says so.
std::optional<MainError> abandoned_for_stop(const Context& ctx, std::string_view before) {
  if (!ctx->service->stopping) return std::nullopt;
  LOG_ERROR(kTarget, "The service is stopping: the update is abandoned before {}; the link is unchanged", before);
  return MainError::custom("The service is stopping; the update was not applied");
}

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

// The durable record of a swap under way, removed when it ends: a swap that a kill -9 or a power
// cut stopped halfway (a script killed midway, the link perhaps moved) is found by the next start.
asio::awaitable<void> record_swap(Context ctx, fs::path new_folder, bool begun) {
  const fs::path record = ctx->home(kSwapRecordName);
  Job<void> job = [record, new_folder, begun] {
    return begun ? write_durably(record, new_folder.string() + "\n") : remove_durably(record);
  };
  auto task = run_job<void>(std::move(job));
  if (auto done = co_await std::move(task); !done) {
    LOG_WARN(kTarget, "Could not {} {}: {}", begun ? "write" : "remove", record.string(), done.error().display());
  }
}

asio::awaitable<std::expected<void, MainError>> vardel_folder_swap(Context ctx, fs::path new_folder,
                                                                   async::SharedMutex::Hold hold,
                                                                   std::shared_ptr<SendOnDrop> guard) {
  LOG_INFO(kTarget, "Beginning Vardel folder swap.");
  const fs::path link = ctx->home("vardel_link");
  const fs::path temp_link = ctx->home("vardel_link_temp");
  co_await record_swap(ctx, new_folder, true);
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

asio::awaitable<void> swap_task(Context ctx, fs::path new_folder, SwapHolds holds, std::shared_ptr<SendOnDrop> guard) {
  auto task = vardel_folder_swap(ctx, new_folder, std::move(holds.hold), std::move(guard));
  auto swapped = co_await std::move(task);
  if (!swapped) LOG_ERROR(kTarget, "Swap failed: {}", swapped.error().display());
  // Ended, well or not (a failure is said above): nothing is left for the next start to report.
  co_await record_swap(ctx, new_folder, false);
  holds.home_lock.reset();
  holds.work.reset();
  ctx->service->shutdown();
}

void start_swap(Context ctx, fs::path new_folder, SwapHolds holds, std::shared_ptr<SendOnDrop> guard,
                const asio::any_io_executor& executor) {
  asio::co_spawn(executor, swap_task(ctx, std::move(new_folder), std::move(holds), std::move(guard)), asio::detached);
}

// ---- apply -----------------------------------------------------------------------------------------

asio::awaitable<std::expected<Response, MainError>> apply_steps(Context ctx, std::string version, SwapHolds& holds,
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
    if (auto stop = abandoned_for_stop(ctx, "after_extract.sh")) co_return std::unexpected(std::move(*stop));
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

  if (auto stop = abandoned_for_stop(ctx, "replacing " + inactive.string()))
    co_return std::unexpected(std::move(*stop));

  co_await publish(ctx, "moving files");
  LOG_INFO(kTarget, "Moving");
  // The tree (with what after_extract.sh changed) reaches the disk before the old installation is
  // removed; the swap syncs again (the rename with it) before it points the link at the folder.
  // Between the removal and the rename the folder is marked incomplete (durably, before the first
  // file goes): a cut there leaves a folder that revert must not switch to, and only this marker
  // says so. It goes once the rename is on disk.
  const fs::path marker = incomplete_marker(inactive);
  Job<void> sync_job = [extraction, marker] {
    if (auto synced = sync_tree(extraction); !synced) return synced;
    return write_durably(marker, "");
  };
  auto sync_task = run_job<void>(std::move(sync_job));
  if (auto synced = co_await std::move(sync_task); !synced) co_return std::unexpected(std::move(synced).error());
  if (auto removed = remove_tree(inactive); !removed) co_return std::unexpected(std::move(removed).error());
  std::error_code ec;
  fs::rename(extraction, inactive, ec);
  if (ec) co_return std::unexpected(io_code(ec));
  Job<void> unmark_job = [marker] {
    if (auto synced = fsync_folder(marker.parent_path()); !synced) return synced;
    return remove_durably(marker);
  };
  auto unmark_task = run_job<void>(std::move(unmark_job));
  if (auto unmarked = co_await std::move(unmark_task); !unmarked) {
    co_return std::unexpected(std::move(unmarked).error());
  }

  // The answer is made before the swap starts, so that it is sent before the swap can end.
  auto answer_task = wifi_response("Controller update started", ctx->options.hostapd_conf);
  Response answer = co_await std::move(answer_task);
  auto executor = co_await asio::this_coro::executor;
  start_swap(ctx, inactive, std::move(holds), std::move(guard), executor);
  co_return answer;
}

// The update lock of this process (waiting at most the exclusive wait), then the home lock against
// another process (within the same wait), counted as update work from then on.
asio::awaitable<std::expected<SwapHolds, MainError>> take_update_holds(Context ctx) {
  const auto deadline = std::chrono::steady_clock::now() + ctx->options.exclusive_wait;
  auto hold = co_await ctx->service->update_lock.lock_for(ctx->options.exclusive_wait);
  if (!hold) co_return std::unexpected(MainError::conflict("Update in progress"));
  auto lock_task = take_home_lock(ctx, deadline);
  auto home_lock = co_await std::move(lock_task);
  if (!home_lock) co_return std::unexpected(std::move(home_lock).error());
  co_return SwapHolds{std::move(*hold), std::move(*home_lock), std::make_shared<UpdateWork>(ctx->service)};
}

asio::awaitable<Response> apply_work(Context ctx, std::string version, WorkBegun begun) {
  auto holds_task = take_update_holds(ctx);
  auto holds = co_await std::move(holds_task);
  if (!holds) co_return error_response(holds.error());
  *begun = true;
  auto guard = std::make_shared<SendOnDrop>(ctx->channel(), "null");
  auto task = apply_steps(ctx, std::move(version), *holds, guard);
  auto result = co_await std::move(task);
  if (!result) co_return error_response(result.error());
  co_return std::move(*result);
}

// ---- revert ----------------------------------------------------------------------------------------

// Why the inactive folder holds no installation to switch to, or nothing: it does not exist, it
// is empty, or an apply marked it incomplete and never finished replacing it. What it holds is not
// judged otherwise: files written at run time or by after_extract.sh belong to the installation.
std::optional<std::string> no_installation(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(incomplete_marker(folder), ec)) return "was left incomplete by an update that never finished";
  if (!fs::is_directory(folder, ec)) return "does not exist";
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;  // unreadable here: the swap's own steps say what fails
  if (it == fs::directory_iterator()) return "is empty";
  return std::nullopt;
}

asio::awaitable<Response> revert_work(Context ctx, WorkBegun begun) {
  auto holds_task = take_update_holds(ctx);
  auto holds = co_await std::move(holds_task);
  if (!holds) co_return error_response(holds.error());
  *begun = true;
  auto guard = std::make_shared<SendOnDrop>(ctx->channel(), "null");
  auto dirs = get_vardel_dirs(ctx->service->configuration().ostrand_home);
  if (!dirs) co_return error_response(dirs.error());
  fs::path active = std::move(dirs->first);
  fs::path inactive = std::move(dirs->second);
  // Swapping to a missing, empty or half-replaced folder would leave the board without software.
  if (auto why = no_installation(inactive)) {
    co_return error_response(
        MainError::custom(fmt::format("No installation to revert to: {} {}", inactive.string(), *why)));
  }
  if (auto stop = abandoned_for_stop(ctx, "the revert")) co_return error_response(*stop);
  LOG_INFO(kTarget, "Currently running from {}, reverting to {}", utils::debug_quote(active.string()),
           utils::debug_quote(inactive.string()));
  auto answer_task = wifi_response("Controller revert started", ctx->options.hostapd_conf);
  Response answer = co_await std::move(answer_task);
  auto executor = co_await asio::this_coro::executor;
  start_swap(ctx, inactive, std::move(*holds), std::move(guard), executor);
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
  // Component by component: a final "/" adds no component ("…/vardel_B/" is vardel_B).
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path compared(text);
  if (compared == a) return std::pair{a, b};
  if (compared == b) return std::pair{b, a};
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

// Removes what was renamed away (this start's and any an earlier start left halfway), holding both
// locks until it is gone.
asio::awaitable<void> clear_extraction_task(std::vector<fs::path> doomed, async::SharedMutex::Hold hold,
                                            HomeLock home_lock) {
  for (const auto& folder : doomed) {
    Job<void> job = [folder] { return remove_tree(folder); };
    auto task = run_job<void>(std::move(job));
    if (auto removed = co_await std::move(task); !removed) {
      LOG_WARN(kTarget, "Cannot remove the unpacked update left in {}: {}", folder.string(), removed.error().display());
    }
  }
  home_lock.reset();
  hold.release();
}

// A swap record left behind: the swap it names was stopped halfway by a kill or a cut.
void report_unfinished_swap(const fs::path& home) {
  const fs::path record = home / kSwapRecordName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(record, ec))) return;
  std::string to;
  if (Fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); fd) {
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) to.assign(buffer.data(), static_cast<std::size_t>(got));
  }
  while (!to.empty() && (to.back() == '\n' || to.back() == '\r')) to.pop_back();
  const fs::path link = fs::read_symlink(home / "vardel_link", ec);
  LOG_ERROR(kTarget,
            "The swap to {} began and never ended (the service was killed or the power was cut during it): a "
            "script may have been stopped midway; vardel_link points to {}",
            utils::debug_quote(utils::utf8_lossy(to)), ec ? std::string("nothing") : utils::debug_quote(link.string()));
  if (auto removed = remove_durably(record); !removed) {
    LOG_WARN(kTarget, "Could not remove {}: {}", record.string(), removed.error().display());
  }
}

}  // namespace

void clear_unused_extraction(Service& service, const asio::any_io_executor& executor) {
  const fs::path& home = service.configuration().ostrand_home;
  auto hold = service.update_lock.try_lock();
  if (!hold) return;  // an apply of this process is at work
  // Another hostwarden (one still draining while this one started) may be applying or swapping:
  // what it uses is its own.
  HomeLock home_lock = try_home_lock(home);
  if (!home_lock) {
    const int err = errno;
    std::error_code ec;
    if (err == EWOULDBLOCK) {
      LOG_INFO(kTarget, "Another hostwarden holds {}: its update files are left to it",
               (home / kHomeLockName).string());
    } else if (fs::is_directory(home, ec)) {
      LOG_WARN(kTarget, "Cannot take {}: {}", (home / kHomeLockName).string(),
               utils::IoError::from_errno(err).display());
    }
    return;
  }
  report_unfinished_swap(home);
  std::vector<fs::path> doomed;
  std::error_code ec;
  // Only a folder: apply unpacks into one, and nothing else of that name is this service's to remove.
  const fs::path extraction = home / "vardel_update";
  if (fs::is_directory(fs::symlink_status(extraction, ec))) {
    // Renamed to a name of this start's own first: nothing that later takes the name
    // "vardel_update" loses files to this removal.
    const fs::path removing = home / fmt::format("{}{}", kRemovingPrefix, ::getpid());
    if (::rename(extraction.c_str(), removing.c_str()) == 0) {
      LOG_INFO(kTarget, "Removing the unpacked update left in {} by an apply that never finished", extraction.string());
    } else {
      LOG_WARN(kTarget, "Cannot move the unpacked update left in {} away: {}", extraction.string(),
               utils::IoError::from_errno(errno).display());
    }
  }
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code status_ec;
    if (name.starts_with(kRemovingPrefix) && fs::is_directory(fs::symlink_status(it->path(), status_ec)))
      doomed.push_back(it->path());
  }
  if (doomed.empty()) return;
  asio::co_spawn(executor, clear_extraction_task(std::move(doomed), std::move(*hold), std::move(home_lock)),
                 asio::detached);
}

// What a stop waits for: the update work under way (an apply's script, a swap) ends before the
// process does, at most kUpdateStopWait after the stop began.
asio::awaitable<void> let_update_work_end(Service& service, std::chrono::steady_clock::time_point since) {
  if (service.update_work == 0) co_return;
  LOG_INFO(kTarget, "Waiting for the update under way to end before stopping");
  const auto deadline = since + kUpdateStopWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (service.update_work > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (service.update_work > 0) {
    LOG_ERROR(kTarget, "The update under way did not end within {} s of the stop; it is left unfinished",
              std::chrono::duration_cast<std::chrono::seconds>(kUpdateStopWait).count());
  }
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

#include "hostwarden/update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

// What a removal that a stop ended answers.
constexpr std::string_view kRemovalStopped = "Removing stopped: the service is stopping";

// Removes `name` beneath `parent` with everything in it, one entry at a time; 0 (also when it does
// not exist), ECANCELED when a stop came first, or errno.
int remove_entry(int parent, const char* name, const std::stop_token& stop) {
  if (stop.stop_requested()) return ECANCELED;
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  const int unlinked = errno;
  if (unlinked != EISDIR && unlinked != EPERM) return unlinked;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno == ENOTDIR ? unlinked : errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // The names first: the folder is not changed while it is read.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  int err = errno;
  for (std::size_t i = 0; err == 0 && i < names.size(); ++i) err = remove_entry(::dirfd(dir), names[i].c_str(), stop);
  ::closedir(dir);
  if (err != 0) return err;
  if (stop.stop_requested()) return ECANCELED;
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

// Removes a folder with everything in it; not existing is fine. Blocking work for the pool: a stop
// asked through `stop` ends it between two entries (IoError kRemovalStopped), so that neither a
// large folder nor a slow card holds a stop.
std::expected<void, MainError> remove_tree(const fs::path& path, const std::stop_token& stop) {
  const int err = remove_entry(AT_FDCWD, path.c_str(), stop);
  if (err == ECANCELED) return std::unexpected(io_text(std::string(kRemovalStopped)));
  if (err != 0) return std::unexpected(io_errno(err));
  return {};
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// ---- what crosses processes ---------------------------------------------------------------------------

// Names under ostrand_home beside the installations.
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

// The lock that one hostwarden's apply, swap and start-up work hold against another's (a second
// instance started while the first still drains): flock on the ostrand_home folder itself, which
// no cleanup of update files removes in passing (a lock file beside them went with an
// `rm -rf vardel_update*`, and two swaps ran at once), released by the kernel with its process
// however it ends. Its descriptor is close-on-exec: no script inherits it. nullptr with errno
// EWOULDBLOCK while another process holds it.
using HomeLock = std::shared_ptr<Fd>;
HomeLock try_home_lock(const fs::path& home) {
  Fd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  if (!ctx->service->stopping()) return std::nullopt;
  LOG_ERROR(kTarget, "The service is stopping: the update is abandoned before {}; the link is unchanged", before);
  return MainError::custom("The service is stopping; the update was not applied");
}

// A failed step's error, or, when the stop has begun (which ends the blocking jobs early), the
// abandoned update's.
template <class T>
std::unexpected<MainError> abandoned_or(const Context& ctx, std::string_view before,
                                        const std::expected<T, MainError>& failed) {
  if (auto stop = abandoned_for_stop(ctx, before)) return std::unexpected(std::move(*stop));
  return std::unexpected(failed.error());
}

asio::awaitable<std::expected<void, MainError>> remove_tree_on_pool(fs::path folder, std::stop_token stop) {
  Job<void> job = [folder, stop] { return remove_tree(folder, stop); };
  co_return co_await run_job<void>(std::move(job));
}

// Publishes a status word as a JSON string, then lets waiting streams take it.
asio::awaitable<void> publish(const Context& ctx, std::string_view word) {
  return ctx->channel().send_yield(json_string(word));
}

// A swap's scripts hand this variable, set to the swap's mark (kept in its durable record before
// any of them runs), to everything they start. Killed outright, hostwarden takes its script along
// (the script's death signal) but not what the script started; the next start finds those by the
// mark and ends them before it runs a script of its own. The mark, not a pid, says that a process
// is the swap's, so a pid reused meanwhile is never signalled.
constexpr std::string_view kSwapMarkVariable = "VARDEL_SWAP_MARK";

std::string new_swap_mark() {
  std::array<unsigned char, 16> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // No random source: this process's id and the time still tell one swap from another.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format("{:x}{:x}", ::getpid(), now);
  }
  std::string mark;
  for (unsigned char byte : bytes) mark += fmt::format("{:02x}", byte);
  return mark;
}

// Whether /proc/PID/environ holds NAME=VALUE as one whole entry.
bool environment_holds(const std::string& pid, const std::string& entry) {
  Fd fd(::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text(1, '\0');
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
    if (text.size() > (1U << 20)) break;  // an environment is far smaller; a bound all the same
  }
  text += '\0';
  std::string needle(1, '\0');
  needle += entry;
  needle += '\0';
  return text.find(needle) != std::string::npos;
}

// Ends (SIGKILL) every process that carries `mark` and waits, at most 5 s, for them to be gone;
// returns how many were signalled. Each process is held by a pidfd before its environment is read,
// so the signal goes to the process that was read or to none. Rounds repeat while they find one
// (a process may fork while the folder is read).
int end_marked_processes(const std::string& mark) {
  const std::string entry = fmt::format("{}={}", kSwapMarkVariable, mark);
  std::vector<Fd> ended;
  int signalled = 0;
  for (int round = 0; round < 20; ++round) {
    bool found = false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      int pid = 0;
      const auto [last, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (parse_error != std::errc() || last != name.data() + name.size() || pid == ::getpid()) continue;
      Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd && errno == ENOSYS) {
        // A kernel before 5.3 has no pidfd: the pid is signalled right after its environment is
        // read (a process of the swap keeps its pid while it runs; only one ending in between, its
        // pid taken at once by another, could be missed or mistaken).
        if (environment_holds(name, entry) && ::kill(pid, SIGKILL) == 0) {
          found = true;
          ++signalled;
        }
        continue;
      }
      if (!pidfd || !environment_holds(name, entry)) continue;
      if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) {
        found = true;
        ++signalled;
        ended.push_back(std::move(pidfd));
      }
    }
    if (!found) break;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const Fd& pidfd : ended) {
    pollfd gone{pidfd.get(), POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(&gone, 1, static_cast<int>(left.count()));
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
    }
  }
  return signalled;
}

// Runs a script with bash in `folder`: each line logged at INFO and published JSON-encoded. With a
// swap's mark, the script and all it starts carry it (see kSwapMarkVariable).
asio::awaitable<std::expected<void, MainError>> run_script(Context ctx, std::string name, fs::path folder,
                                                           std::string mark = {}) {
  LOG_INFO(kTarget, "Running {}", name);
  utils::LineCallback on_line = [ctx, name](std::string_view line) {
    LOG_INFO(kTarget, "{}: {}", name, line);
    ctx->channel().send(json_string(line));
  };
  std::vector<std::string> args{(folder / name).string()};
  if (!mark.empty()) {
    // The same bash process (exec) runs the script, with the mark in its environment.
    args = {"-c", fmt::format("export {}=\"$1\" && exec bash \"$0\"", kSwapMarkVariable), (folder / name).string(),
            std::move(mark)};
  }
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

// A swap's durable record: the folder it swaps to, and how many starts have tried to finish it.
struct SwapRecord {
  std::string folder;
  int attempts = 0;
  std::string mark;  // carried by the swap's scripts and what they start (see kSwapMarkVariable)
};

std::string swap_record_text(const SwapRecord& record) {
  std::string text = fmt::format("{}\nattempts={}\n", record.folder, record.attempts);
  if (!record.mark.empty()) text += fmt::format("mark={}\n", record.mark);
  return text;
}

// The record left in ostrand_home, if any (a record of an earlier version holds the folder alone).
std::optional<SwapRecord> read_swap_record(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  std::string text;
  if (Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); fd) {
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) text.assign(buffer.data(), static_cast<std::size_t>(got));
  }
  SwapRecord record;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("attempts=")) {
      line.remove_prefix(9);
      std::from_chars(line.data(), line.data() + line.size(), record.attempts);
    } else if (line.starts_with("mark=")) {
      line.remove_prefix(5);
      record.mark = std::string(line);
    } else if (record.folder.empty()) {
      record.folder = std::string(line);
    }
  }
  return record;
}

// The durable record of a swap under way, removed when it ends: a swap that a kill -9 or a power
// cut stopped halfway (a script killed midway, the link perhaps moved) is found by the next start.
asio::awaitable<void> record_swap(Context ctx, fs::path new_folder, bool begun, std::string mark = {}) {
  const fs::path record = ctx->home(kSwapRecordName);
  Job<void> job = [record, text = swap_record_text(SwapRecord{new_folder.string(), 0, std::move(mark)}), begun] {
    return begun ? write_durably(record, text) : remove_durably(record);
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
  const std::string mark = new_swap_mark();
  co_await record_swap(ctx, new_folder, true, mark);
  if (is_file(link / "update_stop.sh")) {
    auto task = run_script(ctx, "update_stop.sh", link, mark);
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
    auto task = run_script(ctx, "update_start.sh", link, mark);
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
  const std::stop_token stop_token = ctx->service->stop.get_token();
  auto clear_task = remove_tree_on_pool(extraction, stop_token);
  if (auto removed = co_await std::move(clear_task); !removed) co_return abandoned_or(ctx, "unpacking", removed);
  // Unpacked into "vardel_update", which only the rename below makes an installation: a stop ends
  // the unpack between two writes and leaves it for the next start's cleanup.
  auto unpack_task = run_on_duplicate<void>(
      archive.get(), [extraction, stop_token](int fd) { return unpack_archive(fd, extraction, stop_token); });
  auto unpacked = co_await std::move(unpack_task);
  if (!unpacked) co_return abandoned_or(ctx, "checking the unpacked update", unpacked);

  co_await publish(ctx, "checking integrity");
  LOG_INFO(kTarget, "Checking update integrity...");
  Job<std::string> hash_job = [extraction, product = metadata->product, unhashed = metadata->unhashed, stop_token] {
    return tree_hash(extraction, product, unhashed, stop_token);
  };
  auto hash_task = run_job<std::string>(std::move(hash_job));
  auto hash = co_await std::move(hash_task);
  if (!hash) co_return abandoned_or(ctx, "checking the unpacked update", hash);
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
  // Off the loop (thousands of files take seconds on a card, and the service answers meanwhile);
  // a stop ends it between two files, the mark staying on what is left.
  auto remove_task = remove_tree_on_pool(inactive, stop_token);
  if (auto removed = co_await std::move(remove_task); !removed) {
    co_return abandoned_or(ctx, "replacing " + inactive.string(), removed);
  }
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
  // The new tree waits in the inactive folder; no swap begins after a stop.
  if (auto stopped = abandoned_for_stop(ctx, "the swap")) co_return std::unexpected(std::move(*stopped));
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

// Why the inactive folder holds no installation the board could have applied, or nothing: it does
// not exist, it is empty, an apply marked it incomplete and never finished replacing it, its
// metadata cannot be read (as GET /api/update/active would read it once the link points there), or
// it lacks one of the two scripts every applied archive holds. What else it holds is not judged:
// files written at run time or by after_extract.sh, or changed since, belong to the installation.
// Blocking work (reads the metadata).
std::optional<std::string> no_installation(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(incomplete_marker(folder), ec)) return "was left incomplete by an update that never finished";
  if (!fs::is_directory(folder, ec)) return "does not exist";
  if (fs::directory_iterator it(folder, ec); !ec && it == fs::directory_iterator()) return "is empty";
  if (auto metadata = read_folder_metadata(folder); !metadata) {
    return fmt::format("has no readable metadata ({})", metadata.error().display());
  }
  for (std::string_view script : {"update_start.sh", "update_stop.sh"}) {
    if (!is_file(folder / script)) return fmt::format("has no {}", script);
  }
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
  // Swapping to a folder that holds no installation would leave the board without software.
  using Why = std::optional<std::string>;
  Job<Why> check_job = [inactive]() -> std::expected<Why, MainError> { return no_installation(inactive); };
  auto check_task = run_job<Why>(std::move(check_job));
  auto why = co_await std::move(check_task);
  if (!why) co_return error_response(why.error());
  if (*why) {
    co_return error_response(
        MainError::custom(fmt::format("No installation to revert to: {} {}", inactive.string(), **why)));
  }
  LOG_INFO(kTarget, "Currently running from {}, reverting to {}", utils::debug_quote(active.string()),
           utils::debug_quote(inactive.string()));
  auto answer_task = wifi_response("Controller revert started", ctx->options.hostapd_conf);
  Response answer = co_await std::move(answer_task);
  // No swap begins after a stop.
  if (auto stop = abandoned_for_stop(ctx, "the revert")) co_return error_response(*stop);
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
  if (!hold && !ctx->service->update_lock_keeps_link)
    co_return error_response(MainError::conflict("Update in progress"));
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

// How many starts try to finish or roll back a swap that never ended; then it is given up.
constexpr int kSwapRecoveryAttempts = 3;

// A swap that never ended (a kill, a cut, or the stop's bound ended it midway): the link moved, and
// the new code's update_start.sh runs again to finish it; or the link did not move, and the active
// code's update_start.sh runs to undo what its stop script may have stopped. Each start counts its
// attempt in the record before the script runs, so a script that hangs (ended after `script_wait`)
// or that ends the service gives up after kSwapRecoveryAttempts starts; the record goes once the
// script has run to its end (well or not) or the swap is given up.
asio::awaitable<void> finish_unfinished_swap(Context ctx, SwapRecord record, std::chrono::seconds script_wait) {
  const fs::path& home = ctx->service->configuration().ostrand_home;
  const fs::path record_path = home / kSwapRecordName;
  const fs::path link = home / "vardel_link";
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  const std::string pointing = ec ? std::string("nothing") : utils::debug_quote(target.string());
  const std::string to = utils::debug_quote(utils::utf8_lossy(record.folder));
  if (!record.mark.empty()) {
    // What the interrupted scripts started is ended before any script of this start runs.
    Job<int> end_job = [mark = record.mark]() -> std::expected<int, MainError> { return end_marked_processes(mark); };
    auto end_task = run_job<int>(std::move(end_job));
    if (auto ended = co_await std::move(end_task); ended && *ended > 0) {
      LOG_WARN(kTarget, "Ended {} process(es) left running by the unfinished swap's scripts", *ended);
    }
  } else {
    record.mark = new_swap_mark();
  }
  if (record.attempts >= kSwapRecoveryAttempts) {
    LOG_ERROR(kTarget,
              "The swap to {} is still unfinished after {} starts tried to finish it (its update_start.sh did not "
              "end, or the service stopped during it): it is given up; vardel_link points to {}",
              to, record.attempts, pointing);
    co_await record_swap(ctx, record.folder, false);
    co_return;
  }
  if (record.attempts == 0) {
    LOG_ERROR(kTarget,
              "The swap to {} began and never ended (the service ended during it: killed, stopped past its "
              "bound, or the power was cut): a script may have been stopped midway; vardel_link points to {}",
              to, pointing);
  }
  if (ctx->service->stopping()) co_return;  // nothing begins after the stop; the next start tries
  auto dirs = get_vardel_dirs(home);
  const bool moved = dirs && dirs->first == fs::path(record.folder);
  ++record.attempts;
  Job<void> count_job = [record_path, text = swap_record_text(record)] { return write_durably(record_path, text); };
  auto count_task = run_job<void>(std::move(count_job));
  if (auto counted = co_await std::move(count_task); !counted) {
    LOG_WARN(kTarget, "Could not write {}: {}", record_path.string(), counted.error().display());
  }
  if (!is_file(link / "update_start.sh")) {
    LOG_WARN(kTarget, "vardel_link ({}) holds no update_start.sh: nothing is run for the unfinished swap", pointing);
    co_await record_swap(ctx, record.folder, false);
    co_return;
  }
  LOG_WARN(kTarget, "{} the swap to {}: running update_start.sh of {} (attempt {} of {})",
           moved ? "Finishing" : "Rolling back", to, pointing, record.attempts, kSwapRecoveryAttempts);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(script_wait);
  auto script = run_script(ctx, "update_start.sh", link, record.mark);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto either = std::move(script) || std::move(expiry);
  auto ran = co_await std::move(either);
  if (ran.index() == 1) {
    LOG_WARN(kTarget, "update_start.sh of {} did not end within {} s: it was ended; the next start tries again",
             pointing, script_wait.count());
    co_return;
  }
  if (const auto& result = std::get<0>(ran); !result) {
    LOG_ERROR(kTarget, "Swap failed: {}", result.error().display());
  } else {
    LOG_INFO(kTarget, "The unfinished swap to {} is {}", to, moved ? "finished" : "rolled back");
  }
  co_await record_swap(ctx, record.folder, false);
}

// The start's own update work, holding both locks until it is done: an unfinished swap first
// (counted as update work, so a stop lets it end within its bound), then the removal of what was
// renamed away (this start's and any an earlier start left halfway), which a stop ends early.
asio::awaitable<void> start_up_task(Context ctx, std::optional<SwapRecord> record, std::vector<fs::path> doomed,
                                    SwapHolds holds, std::chrono::seconds script_wait) {
  ctx->service->update_lock_keeps_link = true;
  if (record) {
    auto task = finish_unfinished_swap(ctx, std::move(*record), script_wait);
    co_await std::move(task);
  }
  holds.work.reset();
  const std::stop_token stop = ctx->service->stop.get_token();
  for (const auto& folder : doomed) {
    auto task = remove_tree_on_pool(folder, stop);
    if (auto removed = co_await std::move(task); !removed && !stop.stop_requested()) {
      LOG_WARN(kTarget, "Cannot remove the unpacked update left in {}: {}", folder.string(), removed.error().display());
    }
  }
  holds.home_lock.reset();
  ctx->service->update_lock_keeps_link = false;
  holds.hold.release();
}

}  // namespace

void clear_unused_extraction(Service& service, const asio::any_io_executor& executor,
                             std::chrono::seconds script_wait) {
  const fs::path& home = service.configuration().ostrand_home;
  auto hold = service.update_lock.try_lock();
  if (!hold) return;  // an apply of this process is at work
  // Another hostwarden (one still draining while this one started) may be applying or swapping:
  // what it uses, its swap record included, is its own.
  HomeLock home_lock = try_home_lock(home);
  if (!home_lock) {
    const int err = errno;
    std::error_code ec;
    if (err == EWOULDBLOCK) {
      LOG_INFO(kTarget, "Another hostwarden holds {}: its update files are left to it", home.string());
    } else if (fs::is_directory(home, ec)) {
      LOG_WARN(kTarget, "Cannot lock {}: {}", home.string(), utils::IoError::from_errno(err).display());
    }
    return;
  }
  std::optional<SwapRecord> record = read_swap_record(home / kSwapRecordName);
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
  if (!record && doomed.empty()) return;
  auto ctx = std::make_shared<const UpdateContext>(UpdateContext{&service, {}});
  SwapHolds holds{std::move(*hold), std::move(home_lock), record ? std::make_shared<UpdateWork>(&service) : nullptr};
  asio::co_spawn(executor, start_up_task(ctx, std::move(record), std::move(doomed), std::move(holds), script_wait),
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

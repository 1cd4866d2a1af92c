/*
 * Builds the process's log outputs, keeps their writer threads alive and swaps the filter while
 * the program runs. Set-up reads the filter file first, then starts one writer per destination,
 * describes each as an output, installs them all in one call and registers for SIGHUP last. From
 * then on the reload coroutine waits for a signal, re-reads the file and installs a new filter
 * only when its text changed. All of this hangs on one heap-allocated state, whose destructor
 * undoes the set-up in a fixed order: held-back counts, outputs, writers, signal.
 */
#include "reloadable_log/reloadable_log.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "reloadable_log/core.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "reloadable_log/text.hpp"
#include "errors/stop.hpp"

namespace asio = boost::asio;

namespace vardel::reloadable_log {

std::string ReloadableLogError::message() const {
  switch (kind_) {
    case Kind::IOError:
      return "IOError: " + inner_;
    case Kind::CustomError:
      return "CustomError: " + inner_;
    case Kind::RecvError:
      return "RecvError: " + inner_;
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return inner_;
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_json_string(out, names[i]);
  }
  out += ']';
  return out;
}

namespace {

// Messages about the logging set-up itself go straight to standard error.
void print_stderr(std::string_view text) {
  // A write may take only part of the text, so the rest is offered again. A failed or zero-length
  // write ends the loop and drops what is left.
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_note(std::string_view note) { print_stderr(std::string(note) + "\n"); }

// An extra log's name becomes a file name in the log folder: anything that would reach outside it
// (a slash, "." or "..") or make an empty name is refused.
bool plain_file_name(std::string_view name) {
  // A NUL is refused because the system would end the path there: the name "can", NUL, "x" would
  // open a file called "can" instead of its own.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Failure stops the program here, so callers use the result without a check. The writer is shared:
// both its guard and its output hold it.
std::shared_ptr<Writer> start_writer(std::string name, std::unique_ptr<LineSink> sink) {
  auto writer = Writer::start(std::move(name), std::move(sink));
  if (!writer) shell::stop("failed to spawn log writer thread: " + describe_os_error(writer.error()));
  return std::move(*writer);
}

}  // namespace

// Kept behind a pointer because the atomic counter cannot be moved, while ReloadableLog can.
struct ReloadableLog::State {
  FilterCache filter_cache;
  std::unique_ptr<asio::signal_set> signal;
  std::vector<WriterGuard> guards;  // main.log, standard output, then each extra log
  std::atomic<std::uint64_t> signals_handled{0};
  // Stays false until the outputs are in place, so a set-up that fails earlier does not flush
  // counts or take down outputs it never installed.
  bool installed = false;

  explicit State(FilterCache cache) : filter_cache(std::move(cache)) {}
  ~State() {
    // Counts of held-back repeats go out before the outputs do, however young their window.
    if (installed) log::flush_repeated_lines();
    // The outputs go before the writers end, so that no new event is routed to a queue whose
    // thread is being joined.
    if (installed) uninstall_outputs();
    guards.clear();  // flushes and joins main.log, standard output, extra logs in that order
    if (signal) {
      // The error-code form of cancel keeps an exception from leaving the destructor, which would
      // end the process.
      boost::system::error_code ignored;
      signal->cancel(ignored);
      signal.reset();
      // Removing the runtime's SIGHUP registration put back the default action (which would end the
      // process); data-log files opened elsewhere still want their re-open signal.
      install_sighup_hook();
    }
  }
};

ReloadableLog::ReloadableLog(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete State.
ReloadableLog::ReloadableLog(ReloadableLog&&) noexcept = default;

ReloadableLog& ReloadableLog::operator=(ReloadableLog&& other) noexcept {
  if (this != &other) {
    // The old state is parked in a local, so its teardown runs at the end of this block, once
    // state_ holds the new one. Without the self-check above, assigning an object to itself would
    // end its own log.
    ReloadableLog dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ReloadableLog::~ReloadableLog() = default;

asio::awaitable<FilterCache> FilterCache::make(std::filesystem::path path) {
  FilterCache cache(std::move(path));
  co_await cache.changed();
  co_return cache;
}

// Only the file read runs on the blocking pool, with its own copy of the path; the cache itself is
// updated after the coroutine resumes.
asio::awaitable<bool> FilterCache::changed() {
  // Named first: g++ 12 mishandles a non-trivial temporary inside a co_await expression.
  auto read = [path = path_] { return read_filter_directives(path); };
  std::optional<std::string> fresh = co_await async::run_blocking(std::move(read));
  co_return store(std::move(fresh));
}

asio::awaitable<ReloadableLog> ReloadableLog::init(std::filesystem::path log_folder,
                                                   std::vector<std::string> extra_logs, bool service_log_mode) {
  print_stderr("Log folder: " + log_folder.string() + "\n");

  std::error_code ec;
  std::filesystem::create_directories(log_folder, ec);
  if (ec) shell::stop("Creating log folder: " + describe_os_error(ec));

  FilterCache cache = co_await FilterCache::make(log_folder / kFilterFileName);
  Filter filter = cache.build(print_note);
  print_stderr("Log filter: " + filter.text() + "\n");

  // From here on the state owns each writer as it is started, so if a later step throws, its
  // destructor ends those already running.
  auto state = std::make_unique<State>(std::move(cache));
  auto main_writer = start_writer(std::string(kMainLogName), open_log_file(log_folder / kMainLogName));
  state->guards.emplace_back(main_writer);
  auto stdout_writer = start_writer("standard output", std::make_unique<FdSink>(1));
  state->guards.emplace_back(stdout_writer);

  std::vector<std::string> names;
  std::vector<std::string> duplicates;  // reported once the outputs are installed
  // Sorts the names, keeping their order: "can", "../x", "gps", "can" leaves can and gps as
  // outputs, refuses "../x" for its slash and notes the second can as a duplicate.
  for (auto& name : extra_logs) {
    if (!plain_file_name(name)) {
      print_stderr("Ignoring extra log name " + quoted_path(name) + ": not a plain file name\n");
      continue;
    }
    // Two writers on one file would interleave their lines: each name gets one output.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      duplicates.push_back(name);
      continue;
    }
    names.push_back(name);
  }
  print_stderr("Extra logs: " + debug_list(names) + "\n");

  std::vector<OutputSpec> outputs;
  for (const auto& name : names) {
    const std::string file = name + ".log";
    auto writer = start_writer(file, open_log_file(log_folder / file));
    state->guards.emplace_back(writer);
    outputs.push_back({.accept = OutputSpec::Accept::Prefixed,
                       .json = true,
                       .layout = TextLayout::Full,
                       .writer = writer,
                       .fixed_filter = nullptr,
                       .extra_name = name});
  }
  outputs.push_back({.accept = OutputSpec::Accept::Reloadable,
                     .json = false,
                     .layout = TextLayout::Full,
                     .writer = main_writer,
                     .fixed_filter = nullptr,
                     .extra_name = {}});
  if (service_log_mode) {
    const char* env = std::getenv(kFilterEnvVar);
    // Read once at set-up, so a later reload leaves this filter alone. A variable that is unset or
    // not valid UTF-8 counts as no directives.
    std::string_view directives = env != nullptr && is_valid_utf8(env) ? std::string_view(env) : std::string_view();
    auto fixed = std::make_shared<const Filter>(Filter::parse(directives, LevelFilter::Warn, print_note));
    outputs.push_back({.accept = OutputSpec::Accept::Fixed,
                       .json = false,
                       .layout = TextLayout::Service,
                       .writer = stdout_writer,
                       .fixed_filter = std::move(fixed),
                       .extra_name = {}});
  } else {
    outputs.push_back({.accept = OutputSpec::Accept::Reloadable,
                       .json = false,
                       .layout = TextLayout::Console,
                       .writer = stdout_writer,
                       .fixed_filter = nullptr,
                       .extra_name = {}});
  }

  if (auto installed = install_outputs(std::move(outputs), std::move(filter)); !installed) {
    shell::stop(installed.error());
  }
  state->installed = true;
  for (const auto& name : duplicates) {
    LOG_WARN("reloadable_log", "Ignoring duplicate extra log name {}: it is listed more than once", quoted_path(name));
  }

  auto executor = co_await asio::this_coro::executor;
  state->signal = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code sig_ec;
  state->signal->add(SIGHUP, sig_ec);
  if (sig_ec) shell::stop("Registering SIGHUP handler for filter: " + sig_ec.message());
  // The signal set replaced the files' SIGHUP hook; put it back in front (it calls the set's handler).
  if (auto hook_ec = install_sighup_hook()) {
    shell::stop("Registering SIGHUP handler for file: " + describe_os_error(hook_ec));
  }
  co_return ReloadableLog(std::move(state));
}

asio::awaitable<void> ReloadableLog::reload_when_signalled() {
  State& state = *state_;
  for (;;) {
    // Cancellation makes this wait throw, which is how the endless loop ends. A SIGHUP that
    // arrives during a reload is queued by the signal set, so the next wait completes at once and
    // the file is read again.
    co_await state.signal->async_wait(asio::use_awaitable);
    if (co_await state.filter_cache.changed()) {
      Filter filter = state.filter_cache.build(print_note);
      print_stderr("Log filter: " + filter.text() + "\n");
      if (auto installed = reload(std::move(filter)); !installed) {
        print_stderr("Failed to install new log filter: " + installed.error() + "\n");
      }
    }
    // Counted last, also when the text was unchanged or the install failed. The release pairs with
    // the acquire in signals_handled(), so whoever sees the new count also sees the work done
    // before it.
    state.signals_handled.fetch_add(1, std::memory_order_release);
  }
}

std::expected<void, std::string> ReloadableLog::reload(Filter filter) {
  // The filter is process-wide, so an object that was moved from, or whose outputs are not
  // installed, must not change it.
  if (!state_ || !state_->installed) return std::unexpected(std::string("the log outputs are no longer installed"));
  return set_reloadable_filter(std::move(filter));
}

// Unlike its neighbours this does not check for a moved-from object: the state must exist, and the
// reference lasts only as long as it does.
FilterCache& ReloadableLog::filter_cache() { return state_->filter_cache; }

// Waits on the writers one after another. Repeat counts still held back are not written by this;
// the destructor does that.
void ReloadableLog::flush() {
  if (!state_) return;
  for (auto& guard : state_->guards) {
    if (guard.writer() != nullptr) guard.writer()->flush();
  }
}

void ReloadableLog::flush_for(std::chrono::milliseconds limit) {
  if (!state_) return;
  // One deadline is fixed up front and shared: with a limit of 500 ms, a first writer that takes
  // 400 ms leaves 100 ms for all the others.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& guard : state_->guards) {
    if (guard.writer() != nullptr) guard.writer()->flush_until(deadline);
  }
}

std::uint64_t ReloadableLog::signals_handled() const noexcept {
  return state_ ? state_->signals_handled.load(std::memory_order_acquire) : 0;
}

// Each writer's count is read at its own moment, so the sum is not a snapshot while lines are
// still being dropped. A moved-from object reports 0.
std::uint64_t ReloadableLog::dropped_lines() const noexcept {
  std::uint64_t total = 0;
  if (!state_) return total;
  for (const auto& guard : state_->guards) {
    if (guard.writer() != nullptr) total += guard.writer()->dropped();
  }
  return total;
}

}  // namespace vardel::reloadable_log

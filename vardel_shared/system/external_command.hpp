#pragma once

// Runs outside programs for the system's programs, without a shell: the program is started
// directly with its arguments as separate texts (no quoting, globbing or redirection), inheriting
// the caller's environment. Standard output and standard error are always drained concurrently, so
// a child that writes much on either never blocks, and waiting never blocks the runtime thread.
// A child whose owner gives up (a failure, or the caller's task is cancelled) is killed together
// with its process group and reaped, so nothing keeps running behind a reported failure: a child is
// reaped only once its call is over, so its process id, which names its group, stays its own until
// then (also after it has exited, leaving children of its own). A child is killed when the thread
// that started it ends (the program killed outright), and `end_child_processes` ends every child
// still running (a program told to end).

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/queue.hpp"
#include "errors/io_error.hpp"

namespace vardel::utils {

// Most standard output `sh_command` collects; a child that prints more is killed and the call fails.
inline constexpr std::size_t kMaxCommandOutputBytes = 16 * 1024 * 1024;
// Most standard error kept for the failure message; the rest is read and dropped.
inline constexpr std::size_t kMaxCommandStderrBytes = 4 * 1024 * 1024;
// Longest line the streaming readers accept; a longer one fails the read like invalid text.
inline constexpr std::size_t kMaxCommandLineBytes = 1024 * 1024;
// Read buffer of the line readers.
inline constexpr std::size_t kCommandReadBuffer = 8192;
// Most output of a monitored program read in one second: one that prints without end costs its
// reader a bounded share of the CPU and waits on its full pipe, while real events (a few lines now
// and then) are read as they come.
inline constexpr std::size_t kMonitorReadBytesPerSecond = 256 * 1024;

// How a finished child ended: the raw wait status, shown as the platform prints it.
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}
  bool success() const noexcept;
  std::optional<int> code() const noexcept;    // set when the child exited
  std::optional<int> signal() const noexcept;  // set when a signal ended it
  int raw() const noexcept { return raw_; }
  // "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)"
  std::string display() const;

 private:
  int raw_;
};

// A program with its arguments and working folder, ready to be started.
struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> directory;
};

using LineCallback = std::function<void(std::string_view)>;

// How a call treats what the program leaves behind.
struct CommandOptions {
  // Once the program has exited, whatever it left running in its process group is ended at once
  // (what it wrote so far is still read): a query tool has nothing to leave behind, and a child that
  // holds its output would otherwise hold the call until the caller gives up.
  bool end_leftovers_at_exit = false;
};

// What `stream_stdout` hands back once the child has ended.
struct StreamOutcome {
  ExitStatus status;
  std::string stderr_text;  // raw bytes, at most kMaxCommandStderrBytes
};

// Rewrites a text that holds a command's arguments or output before it is logged or returned in an
// error, for callers whose tools print secrets (the modem tools print the APN password and IMSI).
using SecretMask = std::function<std::string(std::string_view)>;

// Runs the program to completion and returns its standard output (invalid UTF-8 replaced).
// Non-zero exit: IoError of kind Other "Command returned {status} with output: {stdout}{stderr}".
// A program that cannot be started: the operating system's error. With a mask, the arguments in the
// DEBUG line and the failure text (logged and returned) pass through it; the output returned on
// success is left as it is.
boost::asio::awaitable<std::expected<std::string, IoError>> sh_command(
    std::string program, std::optional<std::vector<std::string>> args = std::nullopt,
    std::optional<std::filesystem::path> directory = std::nullopt, SecretMask mask = {}, CommandOptions options = {});

// Runs the program and calls on_line with each line of its standard output (line break, and a
// carriage return before it, removed; an unterminated last line included), in order, on the runtime
// thread. A line that is not valid UTF-8 (or longer than kMaxCommandLineBytes) fails the call with
// an InvalidData error after the child has been killed and reaped.
// Non-zero exit: IoError of kind Other "Command returned {status} with output: {stderr}".
boost::asio::awaitable<std::expected<void, IoError>> sh_command_streaming(
    std::string program, std::optional<std::vector<std::string>> args, std::optional<std::filesystem::path> directory,
    LineCallback on_line);

// The streaming part of sh_command_streaming: starts the prepared command with both outputs piped,
// streams standard output to on_line while collecting standard error and waiting for the exit.
boost::asio::awaitable<std::expected<StreamOutcome, IoError>> stream_stdout(PreparedCommand command,
                                                                            LineCallback on_line);

// A running child started by sh_command_monitor. Dropping it kills and reaps the child with its
// process group.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const noexcept;
  // Waits for the end of the child without blocking the runtime, then ends what is left of its
  // process group and reaps it.
  boost::asio::awaitable<std::expected<ExitStatus, IoError>> wait();
  // SIGKILL to the child's process group, then reaps it; nothing when it was already reaped.
  void kill() noexcept;

  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct MonitoredCommand {
  ChildProcess child;
  // Each output line with its line break (when it had one); closes when the output ends or a read
  // fails, after the lines before that.
  async::QueueReceiver<std::string> lines;
  // Writes the whole input to the child's standard input, then closes it. Await it beside the child.
  boost::asio::awaitable<std::expected<void, IoError>> write_input;
  // Why the reading stopped, set before the queue closes: empty at the end of the output, else the
  // read error (a line longer than kMaxCommandLineBytes is one, of kind InvalidData).
  std::shared_ptr<const std::optional<IoError>> read_failure;
};

// Starts a long-running program with piped standard input, output and error; a task on the runtime
// reads its output line by line into the returned queue, another its standard error into the log
// (warnings of "utils::io" under the repeat rule, not this program's own standard error) (lines are dropped once the receiver is gone; the
// reader goes on to the end of the output), at most kMonitorReadBytesPerSecond. A program that
// cannot be started is an IoError.
boost::asio::awaitable<std::expected<MonitoredCommand, IoError>> sh_command_monitor(std::string program,
                                                                                    std::vector<std::string> args,
                                                                                    std::string input);

// Ends (SIGKILL) the process group of every child of the calls still running in this process, without
// waiting: for a program that is about to end, so that nothing it started outlives it.
void end_child_processes() noexcept;

// The argument list in its debug form: ["a", "b c"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace vardel::utils

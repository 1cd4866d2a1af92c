#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/poll_pace.hpp"

namespace vardel::testing {

struct ProcessResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_status;  // set when the process exited
  std::optional<int> signal;       // set when a signal ended it
  bool timed_out = false;          // wait() gave up and killed it
};

struct ProcessOptions {
  std::vector<std::string> args;           // argv[1..]
  std::map<std::string, std::string> env;  // the whole environment when inherit_env is false
  bool inherit_env = true;                 // start from this process's environment, env overrides
  std::vector<std::string> unset_env;      // removed after inheriting
  std::optional<std::filesystem::path> working_directory;
  std::string stdin_text;  // written then closed
  // When set, the child joins these network and mount namespaces between fork and exec (descriptors
  // of /proc/<pid>/ns/net and .../mnt, which testing::Sandbox holds for its life: never a pid, which
  // can name another process by the time the child starts); a failure to join ends the child with
  // status 125.
  struct Namespaces {
    int net = -1;
    int mnt = -1;
  };
  Namespaces join_namespaces;
};

// A real child process with its standard output and error captured (drained by two threads, so a
// child that writes much on both never blocks).
class RunningProcess {
 public:
  ~RunningProcess();  // kills (SIGKILL) and reaps a child that is still running
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const;
  void send_signal(int sig);
  // Waits for the end; after the timeout the child is killed and timed_out is set.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Output captured so far (thread-safe snapshot), for polling while the child runs.
  std::string stdout_so_far() const;
  std::string stderr_so_far() const;
  // Polls until pred(stdout, stderr) holds or the timeout passes, paced by PollPace. The default
  // leaves an instrumented program on a saturated machine time for its first lines (10 s was not
  // enough); a passing test never waits for it, and a wait for something that must not come gives
  // its own short bound.
  template <typename Pred>
  bool wait_for_output(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const PollPace pace;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto before = std::chrono::steady_clock::now();
      if (pred(stdout_so_far(), stderr_so_far())) return true;
      pace.pause(std::chrono::steady_clock::now() - before, deadline);
    }
    return pred(stdout_so_far(), stderr_so_far());
  }

  struct Impl;

 private:
  friend std::unique_ptr<RunningProcess> start_process(const std::filesystem::path&, const ProcessOptions&);
  explicit RunningProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<RunningProcess> start_process(const std::filesystem::path& program, const ProcessOptions& options = {});
ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs `script` with /bin/sh in `dir` (the shell's tar and gzip build an archive there) and returns
// the bytes of `dir`/out.tgz; throws when the script fails.
std::string make_tgz(const std::filesystem::path& dir, const std::string& script);

// Path of a program built in this build tree (VARDEL_BUILD_DIR is set by CTest), e.g. "rigbridge/rigbridge".
std::filesystem::path built_program(const std::string& relative);

}  // namespace vardel::testing

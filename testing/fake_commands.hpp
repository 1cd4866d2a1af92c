#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace vardel::testing {

// A folder of stand-in commands (mmcli, nmcli, systemctl, docker, findmnt, shutdown, reboot, ...)
// for the front of PATH. Each records its argument vector on every call and answers from a fixture.
// Commands not added here are not shadowed, so add every command whose real form must stay out of
// reach of a test (shutdown and reboot above all).
class FakeCommands {
 public:
  FakeCommands();

  struct Reply {
    std::string stdout_text;
    std::string stderr_text;
    int exit_status = 0;
    double delay_seconds = 0;  // sleep before answering
  };

  // (Re)defines a command that prints the reply's output and exits with its status.
  void add(const std::string& name, const Reply& reply);
  // (Re)defines a command as a shell script body (after the argument recording).
  void add_script(const std::string& name, const std::string& body);

  // The argument vectors of every call of the command so far, oldest first.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  void clear_calls();

  const std::filesystem::path& dir() const { return dir_.path(); }
  // The folder, then the current PATH: the value for a child's PATH.
  std::string path_env() const;

 private:
  std::filesystem::path calls_dir() const { return dir_.path() / ".calls"; }
  TempDir dir_;
};

// The process ids a stand-in wrote into a file (`echo $$ >> file`), in order; none while it is missing.
std::vector<pid_t> pids_in(const std::filesystem::path& file);
// True while the process runs (it exists and is no zombie): a stand-in's child that must not outlive
// its caller.
bool process_alive(pid_t pid);

}  // namespace vardel::testing

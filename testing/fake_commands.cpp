/*
 * Writes shell scripts that stand in for real commands into a temporary folder and reports how
 * they were called. Each script first saves its arguments in a file of its own, then replies;
 * calls() reads those files back in order of time. A program under test finds the scripts when it
 * runs with path_env() as its PATH. Two free functions read process ids from a file and check
 * whether a process still runs.
 */
#include "testing/fake_commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vardel::testing {

namespace {

// Records "$@" NUL-separated in a file per call; the nanosecond time stamp sorts the calls.
std::string prologue(const std::filesystem::path& calls_dir, const std::string& name) {
  // The arguments go to a ".tmp" file that is renamed when complete, and calls() skips that
  // suffix, so it never reads half a call. The shell's pid keeps two calls with the same time
  // stamp apart. The folder's path must not hold a single quote.
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << "f='" << calls_dir.string() << "/" << name << ".'$(date +%s%N).$$\n"
    << ": > \"$f.tmp\"\n"
    << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$f.tmp\"; done\n"
    << "mv \"$f.tmp\" \"$f\"\n";
  return s.str();
}

void write_executable(const std::filesystem::path& path, const std::string& text) {
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

}  // namespace

FakeCommands::FakeCommands() : dir_("vardel-fakecmd") { std::filesystem::create_directories(calls_dir()); }

void FakeCommands::add(const std::string& name, const Reply& reply) {
  // The reply is kept in files and printed with cat, so its text needs no shell quoting.
  const auto out = dir_.path() / ("." + name + ".stdout");
  const auto err = dir_.path() / ("." + name + ".stderr");
  write_file(out, reply.stdout_text);
  write_file(err, reply.stderr_text);
  std::ostringstream body;
  // The sleep comes after the prologue, so the call is already visible in calls() while the
  // command is still waiting.
  if (reply.delay_seconds > 0) body << "sleep " << reply.delay_seconds << "\n";
  body << "cat '" << out.string() << "'\n"
       << "cat '" << err.string() << "' >&2\n"
       << "exit " << reply.exit_status << "\n";
  write_executable(dir_.path() / name, prologue(calls_dir(), name) + body.str());
}

// The prologue leaves "$@" untouched for the body, but it sets the shell variables f and a.
void FakeCommands::add_script(const std::string& name, const std::string& body) {
  write_executable(dir_.path() / name, prologue(calls_dir(), name) + body + "\n");
}

std::vector<std::vector<std::string>> FakeCommands::calls(const std::string& name) const {
  std::vector<std::filesystem::path> files;
  const std::string prefix = name + ".";
  for (const auto& entry : std::filesystem::directory_iterator(calls_dir())) {
    const auto fname = entry.path().filename().string();
    if (fname.rfind(prefix, 0) == 0 && fname.size() > 4 && fname.substr(fname.size() - 4) != ".tmp") {
      files.push_back(entry.path());
    }
  }
  // The time stamps have equal length, so sorting by name sorts by time.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> out;
  for (const auto& f : files) {
    std::string data = read_file(f);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Each NUL ends an argument, so empty ones survive; an empty file is a call without
      // arguments.
      if (data[i] == '\0') {
        args.push_back(data.substr(start, i - start));
        start = i + 1;
      }
    }
    out.push_back(std::move(args));
  }
  return out;
}

void FakeCommands::clear_calls() {
  std::filesystem::remove_all(calls_dir());
  // The scripts do not create this folder themselves, so it has to exist again before the next
  // call.
  std::filesystem::create_directories(calls_dir());
}

std::string FakeCommands::path_env() const {
  const char* path = std::getenv("PATH");
  return dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  // Stops at the first word that is not a number; a file that cannot be opened gives an empty
  // list.
  for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the command name, which is in parentheses and may hold blanks.
  const auto close = content.rfind(')');
  // In "12 (a b) Z" the last parenthesis is at index 7 and the state at 9. A zombie (Z) has exited
  // and only waits to be reaped, so it counts as dead.
  return close == std::string::npos || close + 2 >= content.size() || content[close + 2] != 'Z';
}

}  // namespace vardel::testing

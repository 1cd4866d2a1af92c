#pragma once

// What the tests of ./run.sh share: a checkout of the test's making (a copy of run.sh, the files it
// reads, a build tree with the programs the test puts there), run.sh started on it in a Sandbox (its
// own network, so ports 2470, 6379, 7650 and 7660 are its own), and what they read from its output.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::testing::run_sh {

namespace fs = std::filesystem;

inline fs::path source_dir() {
  const char* source = std::getenv("VARDEL_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("VARDEL_SOURCE_DIR is not set (run the test through ctest)");
  return source;
}

// Whether user and group 65534 (nobody, nogroup) exist in this process's user namespace: always as
// the machine's root; as a user, only when scripts/userns.sh could map the user's subordinate ids
// (the uidmap package and entries in /etc/subuid and /etc/subgid), since a namespace that maps the
// user alone has no other user to become.
inline bool nobody_is_mapped() {
  const auto maps = [](const char* file) {
    std::istringstream lines(read_or_empty(file));
    for (unsigned long inside = 0, outside = 0, count = 0; lines >> inside >> outside >> count;) {
      if (inside <= 65534 && 65534 - inside < count) return true;
    }
    return false;
  };
  return maps("/proc/self/uid_map") && maps("/proc/self/gid_map");
}
inline constexpr const char* kNobodyNotMapped =
    "nobody (65534) is not mapped in this user namespace: install uidmap and give this user subordinate "
    "ids in /etc/subuid and /etc/subgid (useradd does for a new user), and scripts/userns.sh maps them";

// A checkout with run.sh and what it reads (the program table, the development settings, the
// stand-in commands), and a build tree with board-ns and the programs the test puts there.
struct Checkout {
  TempDir dir{"vardel-run-sh"};
  fs::path root;
  fs::path build = dir / "build";

  // (the checkout's folder name: "checkout", or one with a blank)
  explicit Checkout(const std::string& name = "checkout") : root(dir / name) {
    fs::create_directories(root);
    fs::copy_file(source_dir() / "run.sh", root / "run.sh");
    fs::create_directory_symlink(source_dir() / "devtools", root / "devtools");
    fs::create_symlink(source_dir() / "CMakeLists.txt", root / "CMakeLists.txt");
    link("devtools/board-ns");
  }
  // The program of this build tree at the same place.
  void link(const std::string& relative) {
    fs::create_directories((build / relative).parent_path());
    fs::create_symlink(built_program(relative), build / relative);
  }
  // Every program and stand-in of the program table (and the stand-in modem tools), as a fresh
  // checkout's build has them.
  void link_everything() {
    std::vector<std::string> built = {"devtools/bin/mmcli", "devtools/bin/nmcli"};
    std::istringstream table(read_file(source_dir() / "devtools/run_table.txt"));
    for (std::string line; std::getline(table, line);) {
      std::istringstream words(line);
      std::string kind, name;
      words >> kind >> name;
      if (kind == "program") built.push_back(name + "/" + name);
      if (kind == "stand-in") built.push_back("devtools/" + name + "/" + name);
    }
    for (const auto& relative : built) link(relative);
  }
  // A script in the program's place.
  void script(const std::string& relative, const std::string& text) {
    fs::create_directories((build / relative).parent_path());
    write_file(build / relative, "#!/bin/bash\n" + text);
    fs::permissions(build / relative, fs::perms::owner_all);
  }
  fs::path run() const { return root / "run"; }
};

// The programs inherit run.sh's environment. rigbridge exchanges with mcu-sim at a quarter of the
// board's pace, as its own program tests do: a thousand round trips a second through two sanitized,
// unoptimised processes are more than a two-core machine running other tests beside them can give,
// and a second without an acknowledgement (which ends the program for its supervisor to restart) is
// ten here. The load cells need far less, and the states under test are the same.
inline const std::map<std::string, std::string> kPacedSpi = {{"SPI_BUFFER_HZ", "250"}, {"SPI_ACK_TIMEOUT_US", "10000000"}};

// One RESP2 reply of `in` from `at` on, appended to `out` as redis-cli prints it to a pipe ("4\n",
// "PONG\n", an array's items a line each, "\n" for nil); false while the reply is not all there.
inline bool redis_cli_text(const std::string& in, std::size_t& at, std::string& out) {
  const auto eol = in.find("\r\n", at);
  if (eol == std::string::npos) return false;
  const char type = in[at];
  const std::string head = in.substr(at + 1, eol - at - 1);
  std::size_t next = eol + 2;
  switch (type) {
    case '+':
    case ':':
      out += head + "\n";
      break;
    case '-':
      out += "(error) " + head + "\n";
      break;
    case '$': {
      const long size = std::stol(head);
      if (size < 0) {
        out += "\n";
        break;
      }
      if (in.size() < next + static_cast<std::size_t>(size) + 2) return false;
      out += in.substr(next, static_cast<std::size_t>(size)) + "\n";
      next += static_cast<std::size_t>(size) + 2;
      break;
    }
    case '*':
      for (long i = 0, n = std::stol(head); i < n; ++i) {
        if (!redis_cli_text(in, next, out)) return false;
      }
      break;
    default:
      throw std::runtime_error("not a RESP2 reply: " + in);
  }
  at = next;
  return true;
}

// What `redis-cli -p 6379 COMMAND...` would print, asked on a connection of the test's own from
// inside the sandbox's network: a redis-cli started for each look costs some 70 ms of CPU, and the
// tests look hundreds of times while they wait. "" when no Redis answers (redis-cli's standard
// output then), or when it closes the connection or is silent for 10 s before its reply is complete.
inline std::string redis_cli(const Sandbox& box, const std::vector<std::string>& command) {
  return box.inside([&]() -> std::string {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6379);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = "*" + std::to_string(command.size()) + "\r\n";
    for (const auto& word : command) request += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
    std::string reply, text;
    bool complete = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      while (!complete) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        std::size_t at = 0;
        text.clear();
        complete = redis_cli_text(reply, at, text);
      }
    }
    ::close(fd);
    return complete ? text : "";
  });
}

struct RunSh {
  Checkout checkout;
  Sandbox box;  // after the checkout: its processes end before the folders go

  RunSh() = default;
  explicit RunSh(const std::string& checkout_name) : checkout(checkout_name) {}

  std::unique_ptr<RunningProcess> start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {(checkout.root / "run.sh").string(), "--build-dir", checkout.build.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.start("/bin/bash", {.args = argv, .env = kPacedSpi});
  }
  ProcessResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = {(checkout.root / "run.sh").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.run("/bin/bash", {.args = argv}, std::chrono::seconds(60));
  }
  std::string redis(const std::vector<std::string>& command) { return redis_cli(box, command); }
};

inline bool has(const RunningProcess& process, const std::string& text) {
  return process.stdout_so_far().find(text) != std::string::npos;
}

// The pid in run.sh's line "started NAME (pid N...".
inline pid_t started_pid(const RunningProcess& process, const std::string& name) {
  std::smatch match;
  const std::string out = process.stdout_so_far();
  if (!std::regex_search(out, match, std::regex("started " + name + " \\(pid ([0-9]+)"))) return -1;
  return std::stoi(match[1]);
}

// The pid of NAME's latest start ("started NAME (pid N" or "restarted NAME (pid N"), or -1.
// (A test polls it: it searches from the end of an output that grows with each round.)
inline pid_t latest_pid(const RunningProcess& process, const std::string& name) {
  const std::string out = process.stdout_so_far();
  const std::string start = "started " + name + " (pid ";
  const auto at = out.rfind(start);
  if (at == std::string::npos) return -1;
  return std::atoi(out.c_str() + at + start.size());
}

// How many times run.sh's output holds `text`.
inline std::size_t count(const RunningProcess& process, const std::string& text) {
  const std::string out = process.stdout_so_far();
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// The first child of process `pid` (its pid), or -1.
inline pid_t child_of(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

// The state letter of process `pid` in /proc/PID/stat ('S', 'T' when stopped, 'Z', ...), or '?' when
// there is no such process.
inline char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const auto end = line.rfind(") ");
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// Whether process `pid` has ended (gone, or a zombie nobody collected).
inline bool gone(pid_t pid) {
  const char state = state_of(pid);
  return state == '?' || state == 'Z';
}

// The processes left in the sandbox's network, besides its holder ("PID COMMAND LINE" each): after
// run.sh's stop, none of the run's.
inline std::vector<std::string> processes_in(const Sandbox& box) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto net = fs::read_symlink("/proc/" + std::to_string(box.holder_pid()) + "/ns/net", ec);
  std::vector<std::string> found;
  if (ec) return found;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(box.holder_pid())) continue;
    std::error_code link;
    if (fs::read_symlink(entry.path() / "ns/net", link) != net || link || gone(std::stoi(name))) continue;
    std::string command = read_or_empty(entry.path() / "cmdline");
    for (char& c : command) c = c == '\0' ? ' ' : c;
    found.push_back(name + " " + command);
  }
  return found;
}

// Programs that need Redis as the system's do: each checks that Redis answers at its start (and notes
// in `refused` when it does not, then ends as a program refused by Redis does), then holds a
// subscription to the channel of its name and ends with status 1 when Redis closes it.
inline void redis_programs(Checkout& checkout, const std::vector<std::string>& programs, const fs::path& refused) {
  for (const auto& name : programs) {
    checkout.script(name + "/" + name,
                    "if [ \"$(redis-cli -p 6379 ping 2>/dev/null)\" != PONG ]; then\n"
                    "  echo " + name + " >>" + refused.string() + "\n"
                    "  echo 'Error: Connection refused (os error 111)' >&2\n"
                    "  exit 1\n"
                    "fi\n"
                    "exec redis-cli -p 6379 SUBSCRIBE " + name + "\n");
  }
}

// Whether each program holds its subscription on the Redis that answers now.
inline bool all_subscribed(RunSh& board, const std::vector<std::string>& programs) {
  std::vector<std::string> command = {"PUBSUB", "NUMSUB"};
  command.insert(command.end(), programs.begin(), programs.end());
  std::string expected;
  for (const auto& name : programs) expected += name + "\n1\n";
  return board.redis(command) == expected;
}

}  // namespace vardel::testing::run_sh

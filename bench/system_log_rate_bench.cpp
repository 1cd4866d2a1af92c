// The whole system as ./run.sh starts it (every program with its stand-ins, the development settings
// and the provisioned cart's, nobody signed in), left running, then met by faults:
//
//   1. start-up (not counted), then a first steady window;
//   2. farm-sim answering 500 (its control file) for a while, then answering again;
//   3. SIGKILL of mcu-sim, of modem-sim, of redis-server alone, and of redis-server together with
//      two programs, each once everything is back from the one before;
//   4. a second steady window.
//
// It reports per program: the restarts in each steady window (target 0), the lines a minute its
// main.log got there (target under 2) and its ERROR lines there (target 0), its RSS growth within
// each window (target under 1 MiB); per kill, the time until every program, stand-in and Redis runs
// again and has kept running for --quiet seconds (target under a minute; after modem-sim's kill the
// modem must also be listed again); and the unloads rigbridge logged against the unload reports
// farm-sim took (target: every one, none twice). Whether every count line of the repeat rule follows
// a first occurrence written as worded is checked as well.
//
// ./run.sh is started as it is (its program table is the one used) and reads run/ of the checkout;
// only the files under run/ and run.sh's own terminal lines (kept in a file) are read. It uses ports
// 2470, 6379, 7650 and 7660, so it runs in a private network namespace (it makes one where it can):
//
//   build/bench/bench/system_log_rate_bench [--settle=S] [--steady=S] [--farm_outage=S] [--quiet=S]
//                                           [--build_dir=DIR | --build_dir=]
//
// Windows in seconds; defaults: settle 60, steady 300 (each window), farm_outage 600, quiet 30.
// --build_dir: the build tree whose programs run.sh starts (default: this benchmark's own; empty:
// run.sh installs and builds the release preset, as on a fresh checkout).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::chrono::seconds settle{60};
  std::chrono::seconds steady{300};
  std::chrono::seconds farm_outage{600};
  std::chrono::seconds quiet{30};
  std::optional<std::string> build_dir;  // nullopt: this benchmark's own build tree
};
Options options;

// run.sh builds the release preset first when it is given no build tree.
constexpr auto kBuildLimit = 3600s;
// How long a kill may take to be recovered from before it counts as not recovered.
constexpr auto kBackLimit = 300s;
// How long the reports withheld by the outage may take to arrive once farm-sim answers again.
constexpr auto kDeliveryLimit = 300s;
constexpr double kTargetPerMinute = 2.0;
constexpr double kTargetBackSeconds = 60.0;
constexpr long kTargetRssGrowthKib = 1024;

const fs::path kSource = VARDEL_SOURCE_DIR;
const fs::path kRun = kSource / "run";
const fs::path kLogRoot = kRun / "var/log/ostrand";

bool in_private_network_namespace() {
  struct stat own {};
  struct stat init {};
  if (::stat("/proc/self/ns/net", &own) != 0 || ::stat("/proc/1/ns/net", &init) != 0) return false;
  return own.st_ino != init.st_ino;
}

std::string read_from(const fs::path& path, std::uintmax_t offset = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// ---- The program table ---------------------------------------------------------------------------------

struct Table {
  std::map<std::string, std::string> log_folder;  // program -> its folder under the log root
  std::set<std::string> stand_ins;
  std::set<std::string> one_shots;
};

Table read_table() {
  Table table;
  for (const auto& line : lines_of(read_from(kSource / "devtools/run_table.txt"))) {
    std::istringstream words(line);
    std::string kind, name, third;
    words >> kind >> name >> third;
    if (kind == "program") table.log_folder[name] = third;
    if (kind == "stand-in") table.stand_ins.insert(name);
    if (kind == "one-shot") table.one_shots.insert(name);
  }
  return table;
}

// ---- What run.sh said on its terminal -----------------------------------------------------------------

struct Event {
  enum Kind { Start, End, Finish } kind;
  std::string name;
  pid_t pid = 0;
  std::uintmax_t at = 0;  // the offset of the line in run.sh's output
};

std::vector<Event> read_events(const fs::path& output) {
  static const std::regex started(R"(^run\.sh \S+ (?:started|restarted) (?:stand-in )?(\S+) \(pid ([0-9]+))");
  static const std::regex ended(R"(^run\.sh \S+ (\S+) ended with )");
  static const std::regex finished(R"(^run\.sh \S+ (\S+) finished \(status 0)");
  std::vector<Event> events;
  std::uintmax_t at = 0;
  for (const auto& line : lines_of(read_from(output))) {
    std::smatch m;
    if (std::regex_search(line, m, started)) {
      events.push_back({Event::Start, m[1], static_cast<pid_t>(std::stol(m[2])), at});
    } else if (std::regex_search(line, m, ended)) {
      events.push_back({Event::End, m[1], 0, at});
    } else if (std::regex_search(line, m, finished)) {
      events.push_back({Event::Finish, m[1], 0, at});
    }
    at += line.size() + 1;
  }
  return events;
}

bool process_runs(pid_t pid) {
  const std::string stat = read_from("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct SlotState {
  pid_t pid = 0;     // of the latest start
  bool runs = false;  // the latest start's process runs and no end was said after it
  bool finished = false;
};

std::map<std::string, SlotState> slot_states(const std::vector<Event>& events) {
  std::map<std::string, SlotState> out;
  for (const auto& e : events) {
    SlotState& s = out[e.name];
    if (e.kind == Event::Start) s = {e.pid, true, false};
    if (e.kind == Event::End) s.runs = false;
    if (e.kind == Event::Finish) s = {s.pid, false, true};
  }
  for (auto& [name, s] : out) {
    if (s.runs) s.runs = process_runs(s.pid);
  }
  return out;
}

std::size_t restarts_between(const std::vector<Event>& events, const std::string& name, std::uintmax_t from,
                             std::uintmax_t to) {
  std::size_t n = 0;
  for (const auto& e : events) {
    if (e.kind == Event::Start && e.name == name && e.at >= from && e.at < to) ++n;
  }
  return n;
}

bool redis_answers() {
  return std::system("timeout 5 redis-cli -p 6379 ping 2>/dev/null | grep -qx PONG") == 0;
}

fs::path build_tree() {
  if (options.build_dir && !options.build_dir->empty()) return *options.build_dir;
  // This program is <build>/bench/system_log_rate_bench.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// Whether the simulated modem is listed, as cellwatch's mmcli sees it.
bool modem_listed() {
  const fs::path mmcli = build_tree() / "devtools/bin/mmcli";
  const std::string command = "VARDEL_MODEM_SIM_SOCKET='" + (kRun / "stand-ins/modem-sim.sock").string() + "' '" +
                              mmcli.string() + "' -J -L 2>/dev/null | grep -q /org/freedesktop/ModemManager1/Modem/";
  return std::system(command.c_str()) == 0;
}

// Every slot runs (a one-shot may have finished), Redis answers, and the modem is listed if asked.
bool everything_runs(const fs::path& output, bool with_modem) {
  for (const auto& [name, s] : slot_states(read_events(output))) {
    if (!s.runs && !s.finished) return false;
  }
  return redis_answers() && (!with_modem || modem_listed());
}

// The time from `since` until everything ran and kept running for --quiet seconds; nothing when
// that did not happen within kBackLimit.
std::optional<double> time_until_back(const fs::path& output, Clock::time_point since, bool with_modem) {
  std::optional<Clock::time_point> good_since;
  while (Clock::now() - since < kBackLimit + options.quiet) {
    if (everything_runs(output, with_modem)) {
      if (!good_since) good_since = Clock::now();
      if (Clock::now() - *good_since >= options.quiet) {
        return std::chrono::duration<double>(*good_since - since).count();
      }
    } else {
      good_since.reset();
      if (Clock::now() - since > kBackLimit) return std::nullopt;
    }
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

// ---- Log files -----------------------------------------------------------------------------------------

struct LogCount {
  std::size_t lines = 0;
  std::size_t errors = 0;
};

LogCount count_log(const fs::path& log) {
  LogCount out;
  for (const auto& line : lines_of(read_from(log))) {
    ++out.lines;
    // "<time> LEVEL target: ..."
    const auto space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, 6, "ERROR ") == 0) ++out.errors;
  }
  return out;
}

long rss_kib(pid_t pid) {
  for (const auto& line : lines_of(read_from("/proc/" + std::to_string(pid) + "/status"))) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Count lines (" (repeated N time(s) in the last ...)") whose text was never written as worded
// before them in the same file.
std::size_t counts_without_first(const fs::path& log) {
  std::ifstream in(log);
  std::set<std::string> written;
  std::size_t missing = 0;
  std::string line;
  while (std::getline(in, line)) {
    // The message follows the source location: "<time> LEVEL target: file:line: message".
    const auto location = line.find(".cpp:");
    const auto start = location == std::string::npos ? std::string::npos : line.find(": ", location);
    const std::string message = start == std::string::npos ? line : line.substr(start + 2);
    const auto mark = message.rfind(" (repeated ");
    if (mark != std::string::npos && message.ends_with(")")) {
      // A keyed line carries its latest figures: compare what comes before the first digit.
      const std::string text = message.substr(0, mark);
      bool found = written.count(text) > 0;
      if (!found) {
        const std::string head = text.substr(0, text.find_first_of("0123456789"));
        for (const auto& w : written) {
          if (w.starts_with(head)) {
            found = true;
            break;
          }
        }
      }
      if (!found) ++missing;
    } else {
      written.insert(message);
    }
  }
  return missing;
}

// ---- Steady windows ------------------------------------------------------------------------------------

struct Snapshot {
  std::map<std::string, LogCount> logs;  // by program
  std::map<std::string, SlotState> slots;
  std::map<std::string, long> rss;  // by program, KiB
  std::uintmax_t output_at = 0;
  Clock::time_point when;
};

Snapshot snapshot(const Table& table, const fs::path& output) {
  Snapshot s;
  s.when = Clock::now();
  s.output_at = size_of(output);
  s.slots = slot_states(read_events(output));
  for (const auto& [program, folder] : table.log_folder) {
    s.logs[program] = count_log(kLogRoot / folder / "main.log");
    const auto it = s.slots.find(program);
    if (it != s.slots.end() && it->second.runs) s.rss[program] = rss_kib(it->second.pid);
  }
  return s;
}

struct Window {
  Snapshot before, after;
  double minutes() const { return std::chrono::duration<double>(after.when - before.when).count() / 60.0; }
};

Window steady_window(const Table& table, const fs::path& output) {
  Window w;
  w.before = snapshot(table, output);
  std::this_thread::sleep_for(options.steady);
  w.after = snapshot(table, output);
  return w;
}

// ---- Unloads -------------------------------------------------------------------------------------------

struct Unloads {
  std::set<long> logged;                // end times (Unix seconds) of "Logging 'unload' event" lines
  std::map<long, std::size_t> taken;    // end_date of each report farm-sim answered 200, how often
};

Unloads read_unloads(std::uintmax_t log_from, std::uintmax_t requests_from) {
  static const std::regex logged(R"(Logging 'unload' event: \S+kg at (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d))");
  static const std::regex taken(R"( POST /api/transactions/unload/log-detection 200 .*"end_date":(-?[0-9]+))");
  Unloads out;
  for (const auto& line : lines_of(read_from(kLogRoot / "tarn_spi/main.log", log_from))) {
    std::smatch m;
    if (!std::regex_search(line, m, logged)) continue;
    std::tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    out.logged.insert(static_cast<long>(::timegm(&t)));
  }
  // farm-sim moves a full record file to requests.log.1.
  const fs::path requests = kRun / "farm-sim/requests.log";
  std::string text = size_of(requests) >= requests_from ? read_from(requests, requests_from)
                                                        : read_from(requests.string() + ".1", requests_from) +
                                                              read_from(requests);
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_search(line, m, taken)) ++out.taken[std::stol(m[1])];
  }
  return out;
}

std::size_t undelivered(const Unloads& u) {
  std::size_t n = 0;
  for (long end : u.logged) n += u.taken.count(end) == 0 ? 1 : 0;
  return n;
}

bool wait_for_delivery(std::uintmax_t log_from, std::uintmax_t requests_from) {
  const auto give_up = Clock::now() + kDeliveryLimit;
  while (Clock::now() < give_up) {
    if (undelivered(read_unloads(log_from, requests_from)) == 0) return true;
    std::this_thread::sleep_for(1s);
  }
  return false;
}

// ---- The benchmark -------------------------------------------------------------------------------------

struct Kill {
  std::string what;
  std::vector<std::string> names;
  bool modem = false;
};

void BM_SystemUnderFaults(benchmark::State& state) {
  // Where it cannot tell (/proc/1 hidden, as in some containers), it makes a network of its own.
  if (!in_private_network_namespace() && (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)) {
    state.SkipWithError("run inside a private network namespace (unshare -n): run.sh takes ports 2470 and 6379");
    return;
  }
  const Table table = read_table();
  for (auto _ : state) {
    const fs::path output = fs::temp_directory_path() / "system_log_rate_run.txt";
    const std::uintmax_t unload_log_from = size_of(kLogRoot / "tarn_spi/main.log");
    const std::uintmax_t requests_from = size_of(kRun / "farm-sim/requests.log");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // Started from a shell's background, this process ignores SIGINT, and run.sh could not then
      // take the Ctrl-C that stops it.
      ::signal(SIGINT, SIG_DFL);
      std::FILE* out = std::fopen(output.c_str(), "w");
      if (out != nullptr) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      ::chdir(kSource.c_str());
      if (options.build_dir && options.build_dir->empty()) {
        ::execlp("bash", "bash", "run.sh", static_cast<char*>(nullptr));
      } else {
        ::execlp("bash", "bash", "run.sh", "--build-dir", build_tree().c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    std::printf("run.sh's lines: %s\n", output.c_str());
    std::fflush(stdout);
    // Started once run.sh has started everything (after its build when it builds).
    const auto give_up = Clock::now() + kBuildLimit;
    bool running = false;
    while (!running && Clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      running = read_from(output).find(" running; ") != std::string::npos;
      if (!running) std::this_thread::sleep_for(1s);
    }
    if (!running) {
      ::kill(-pid, SIGINT);
      ::waitpid(pid, nullptr, 0);
      state.SkipWithError("run.sh did not start the system (see its lines)");
      return;
    }
    std::this_thread::sleep_for(options.settle);
    const Window first = steady_window(table, output);

    // The farm-management service answers 500, then again 200: the withheld reports follow.
    const fs::path control = kRun / "farm-sim/status";
    { std::ofstream(control) << "500\n"; }
    std::this_thread::sleep_for(options.farm_outage);
    fs::remove(control);
    const bool delivered_after_outage = wait_for_delivery(unload_log_from, requests_from);

    const std::vector<Kill> kills = {
        {"mcu-sim", {"mcu-sim"}, false},
        {"modem-sim", {"modem-sim"}, true},
        {"redis-server", {"redis-server"}, false},
        {"redis-server+rigbridge+eventrelay", {"redis-server", "rigbridge", "eventrelay"}, false},
    };
    std::vector<std::optional<double>> back;
    for (const Kill& kill : kills) {
      time_until_back(output, Clock::now(), false);  // everything runs before the next fault
      const auto slots = slot_states(read_events(output));
      std::vector<pid_t> pids;
      for (const auto& name : kill.names) {
        const auto it = slots.find(name);
        if (it != slots.end() && it->second.runs) pids.push_back(it->second.pid);
      }
      const auto at = Clock::now();
      for (pid_t victim : pids) ::kill(victim, SIGKILL);
      back.push_back(time_until_back(output, at, kill.modem));
    }

    const Window second = steady_window(table, output);
    wait_for_delivery(unload_log_from, requests_from);
    ::kill(-pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::vector<Event> events = read_events(output);

    // ---- Per program.
    std::printf("\nsteady windows of %.1f min (after %lld s of start-up; farm-sim answered 500 for %lld s between)\n",
                first.minutes(), static_cast<long long>(options.settle.count()),
                static_cast<long long>(options.farm_outage.count()));
    std::printf("%-15s %9s %9s %9s %9s %7s %7s %10s %10s\n", "program", "restarts1", "restarts2", "lines/min1",
                "lines/min2", "ERROR1", "ERROR2", "rss+1 KiB", "rss+2 KiB");
    std::size_t over = 0;
    std::size_t restarted = 0;
    std::size_t error_lines = 0;
    std::size_t grown = 0;
    bool missing_first = false;
    for (const auto& [program, folder] : table.log_folder) {
      const auto per_window = [&](const Window& w, std::size_t& restarts, double& per_minute, std::size_t& errors,
                                  std::optional<long>& growth) {
        restarts = restarts_between(events, program, w.before.output_at, w.after.output_at);
        const LogCount a = w.before.logs.at(program);
        const LogCount b = w.after.logs.at(program);
        per_minute = static_cast<double>(b.lines - std::min(b.lines, a.lines)) / w.minutes();
        errors = b.errors - std::min(b.errors, a.errors);
        const auto ra = w.before.rss.find(program);
        const auto rb = w.after.rss.find(program);
        const auto pa = w.before.slots.find(program);
        const auto pb = w.after.slots.find(program);
        // Growth of one process: a program restarted in the window has no figure.
        if (ra != w.before.rss.end() && rb != w.after.rss.end() && pa->second.pid == pb->second.pid) {
          growth = rb->second - ra->second;
        }
      };
      std::size_t r1 = 0, r2 = 0, e1 = 0, e2 = 0;
      double m1 = 0, m2 = 0;
      std::optional<long> g1, g2;
      per_window(first, r1, m1, e1, g1);
      per_window(second, r2, m2, e2, g2);
      const auto growth_text = [](const std::optional<long>& g) { return g ? std::to_string(*g) : std::string("-"); };
      const auto slot = first.before.slots.find(program);
      const bool one_shot_done =
          table.one_shots.count(program) > 0 && slot != first.before.slots.end() && slot->second.finished;
      std::printf("%-15s %9zu %9zu %10.2f %10.2f %7zu %7zu %10s %10s%s\n", program.c_str(), r1, r2, m1, m2, e1, e2,
                  growth_text(g1).c_str(), growth_text(g2).c_str(), one_shot_done ? "  (ran once, finished)" : "");
      over += (m1 >= kTargetPerMinute ? 1 : 0) + (m2 >= kTargetPerMinute ? 1 : 0);
      restarted += r1 + r2;
      error_lines += e1 + e2;
      grown += (g1 && *g1 >= kTargetRssGrowthKib ? 1 : 0) + (g2 && *g2 >= kTargetRssGrowthKib ? 1 : 0);
      state.counters[program + "_per_min"] = std::max(m1, m2);
      if (counts_without_first(kLogRoot / folder / "main.log") > 0) {
        std::printf("  %s: count lines without their first occurrence!\n", program.c_str());
        missing_first = true;
      }
    }

    // ---- Per kill.
    std::printf("\nkill                                  back after (target under %.0f s; each held %lld s)\n",
                kTargetBackSeconds, static_cast<long long>(options.quiet.count()));
    std::size_t slow = 0;
    for (std::size_t i = 0; i < kills.size(); ++i) {
      if (back[i]) {
        std::printf("%-37s %6.1f s%s\n", kills[i].what.c_str(), *back[i],
                    kills[i].modem ? " (the modem listed again)" : "");
      } else {
        std::printf("%-37s not back within %lld s%s\n", kills[i].what.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kBackLimit).count()),
                    kills[i].modem ? " (the modem listed again)" : "");
      }
      if (!back[i] || *back[i] >= kTargetBackSeconds) ++slow;
      state.counters["back_s_" + kills[i].what] = back[i] ? *back[i] : -1.0;
    }

    // ---- Unloads.
    const Unloads unloads = read_unloads(unload_log_from, requests_from);
    std::size_t twice = 0;
    std::size_t unlogged = 0;
    for (const auto& [end, n] : unloads.taken) {
      twice += n > 1 ? 1 : 0;
      unlogged += unloads.logged.count(end) == 0 ? 1 : 0;
    }
    const std::size_t lost = undelivered(unloads);
    std::printf("\nunloads logged %zu, taken by farm-sim %zu; not taken %zu, taken more than once %zu, taken without "
                "a log line %zu%s\n",
                unloads.logged.size(), unloads.taken.size(), lost, twice, unlogged,
                delivered_after_outage ? "" : "; the outage's reports were not all taken within 5 min");

    state.counters["restarts_in_steady_windows"] = static_cast<double>(restarted);
    state.counters["error_lines_in_steady_windows"] = static_cast<double>(error_lines);
    state.counters["programs_over_target"] = static_cast<double>(over);
    state.counters["rss_growth_over_target"] = static_cast<double>(grown);
    state.counters["kills_not_back_in_time"] = static_cast<double>(slow);
    state.counters["unloads_logged"] = static_cast<double>(unloads.logged.size());
    state.counters["unloads_not_taken"] = static_cast<double>(lost);
    state.counters["unloads_taken_twice"] = static_cast<double>(twice);
    if (missing_first) state.SkipWithError("a count line without its first occurrence");
  }
}

// "--name=value" options of this benchmark, taken out of argv before Google Benchmark reads it.
bool take_options(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto seconds = [&](const char* name, std::chrono::seconds& out) {
      const std::string prefix = std::string("--") + name + "=";
      if (!arg.starts_with(prefix)) return false;
      out = std::chrono::seconds(std::atol(arg.c_str() + prefix.size()));
      return true;
    };
    if (seconds("settle", options.settle) || seconds("steady", options.steady) ||
        seconds("farm_outage", options.farm_outage) || seconds("quiet", options.quiet)) {
      continue;
    }
    if (arg.starts_with("--build_dir=")) {
      options.build_dir = arg.substr(12);
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  return options.steady.count() > 0;
}

}  // namespace

BENCHMARK(BM_SystemUnderFaults)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  if (!take_options(argc, argv)) {
    std::fprintf(stderr, "system_log_rate_bench: --steady must be at least one second\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

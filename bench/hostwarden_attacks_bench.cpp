// The built hostwarden against the hostile clients of the fault report, in one testing::Sandbox
// (port 2470 inside) with the descriptor limit systemd gives (1024):
//   - the chunked POST whose trailer field is longer than a field may be: still serving after it
//     (target: 1);
//   - 5 HTTP/2 connections x 10 streams x 40 MiB bodies to a route that refuses them at once: RSS
//     growth at the peak and after (target: < 64 MiB);
//   - 3,000 GET /api/stats multiplexed over 10 HTTP/2 connections x 100 streams (h2load): share of
//     2xx answers (target: 100 %), and GET /api/online asked every 100 ms meanwhile: slowest answer
//     (target: < 1 s) and failures (target: 0);
//   - 56 HTTP/2 connections x 8 GET / of a 400 KB page with windows of 0, each opened by one byte
//     every 30 s: GET / from another address meanwhile, slowest answer (target: < 1 s) and failures
//     (target: 0), and how long until the trickled answers were all reset;
//   - 2 HTTP/2 connections x 100 POST /api/power of 2 MiB JSON bodies: RSS growth at the peak
//     (target: < 64 MiB), and 20 s after they were answered with the connections still open
//     (target: < 32 MiB);
//   - 2,000 idle connections, then a new client: whether it is locked out (target: 0), and how long
//     its answer took;
//   - one HTTP/2 request whose header list decodes to about 147 MB (a 4 KB field in the dynamic
//     table, then one-byte references to it): RSS growth at the peak (target: < 16 MiB) and the
//     answer (431);
//   - 5 HTTP/2 connections x 100 GET /api/services (a systemctl that takes 1 s) closed by the
//     client: how long an ordinary GET /api/services then takes (target: < 2 s);
//   - 11 HTTP/2 connections x 100 GET / of a 400 KB page with windows of 0: GET /api/online from
//     another address asked 5 times meanwhile, slowest answer (target: < 1 s), failures and accept
//     errors (target: 0);
//   - 128 HTTP/2 connections from one address whose GET /api/online never gets a window: GET
//     /api/online from another address meanwhile (target: < 1 s), and from the same address after
//     75 s (target: answered, < 1 s);
//   - 4 streams that fill the connection's window with bodies nobody reads, then reset: the bytes of
//     a new 256 KiB body that get through on that connection (target: all).
// Many attacking addresses (the benchmark's argument; bench/hostwarden_attackers.py, from 127.1.x.y)
// against a newcomer, a fresh address that asks GET /api/online, /index.html, /app.js (1 MB),
// /api/services and POST /api/power, /api/wifi (21-byte bodies) over HTTP/1.1 and HTTP/2; its share
// answered with a 2xx (target: 100 %) and its slowest answer (target: < 2 s), also once before the
// attack as a control:
//   - every connection place (448) taken by HTTP/1.1 event streams never read, from 4, 16 or 64
//     addresses: the newcomer at +0 s and +20 s;
//   - 4 HTTP/1.1 POST /api/wifi an address (6, 16 or 64 addresses) declaring 2 MiB bodies that come
//     at 11 KiB every 15 s: the newcomer at +3 s and +35 s;
//   - 200 HTTP/2 connections x 4 GET /api/stats each carrying 64 KiB of body nobody reads, from 2,
//     16 or 64 addresses: the newcomer 0.5 s and 2 s after the attack began (while the bodies come)
//     and once they are held, the findmnt runs the flood started, and RSS growth at the peak
//     (target: < 64 MiB);
//   - two POST /api/wifi declaring 2 MiB each on one HTTP/2 connection, their first bytes right
//     behind the headers: both accepted (target: 2);
//   - zero-window streams of /app.js, 4 addresses x 14 connections x 8 and every other address (of
//     11, 16 or 64) with 8: the newcomer at +0 s and +30 s;
//   - HTTP/2 event streams, 4 addresses x 1,100 and every other address (of 16, 36 or 64) with 16:
//     the newcomer;
//   - the attacks together on 370 connections from 14 or 64 addresses (unread HTTP/1.1 event
//     streams, bodies of GET /api/stats, zero-window file streams, unfinished 2 MiB POST bodies):
//     RSS growth at the peak (target: < 64 MiB) and 20 s after every HTTP/2 stream was reset with
//     the connections still open (target: < 32 MiB), and the newcomer at the peak;
//   - 370 idle HTTP/2 connections from 10 addresses: RSS growth, and per connection.
//   - 64 addresses, one HTTP/2 connection each, keeping 100 GET /api/stats?sample_cpu=10 with
//     16,000-byte heads in flight for 40 s, each refused stream asked again at once (a connection
//     the service ends replaced by a new one): RSS growth at the peak (target: < 64 MiB), a
//     newcomer's GET /index.html every half second meanwhile (slowest, target: < 2 s; median), the
//     loop thread's share of a core (over the flood, and in its last 15 s), and the streams opened,
//     refused and the connections told to calm down.
// Work that requests leave behind them (a systemctl whose restarts take 1 s): RSS growth at the peak
// and after (target: < 32 MiB), how long after the client hotspot restarts and saves went on (targets:
// the last restart within 10 s of the last save, no save 2 s after the client), and the newcomer:
//   - 20,000 POST /api/wifi from one address (h2load, 4 connections x 10 streams);
//   - 60,000 POST /api/wifi over 6 HTTP/2 connections, each stream reset 10 ms after its body;
//   - 150,000 GET /api/update/active over 6 HTTP/2 connections at a time, each stream reset at once.
// Run from the bench preset, as root or through scripts/userns.sh:
//   build/bench/bench/hostwarden_attacks_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/build_dir.hpp"
#include "bench/smaps.hpp"
#include "hostwarden/tests/process_watch.hpp"
#include "testing/fake_commands.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vardel::testing;
using Clock = std::chrono::steady_clock;


// Before any sandbox is made (the sandbox finds its helpers in the build folder).
const bool kBuildDirFound = (vardel::bench::build_dir(), true);

void raise_nofile() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string h2_client() { return (fs::path(VARDEL_SOURCE_DIR) / "hostwarden/tests/h2_client.py").string(); }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The descriptor limit systemd gives, and what the service derives from it: the connection cap
// (half of what the reserve of 128 leaves) and as many open files. The account never grants more
// connections and files than that: the process itself must hold no more, and never meet EMFILE.
constexpr long kNofile = 1024;
constexpr long kCap = (kNofile - 128) / 2;
constexpr long kConnectionsAndFiles = 2 * kCap + 1;  // (and the listener)
// What may run ahead of the account for a loop turn or two: an accepted connection that is closed
// at once, a hold on its way out.
constexpr long kPartingSlack = 8;
// The growth the shares are sized for (bodies 32 MiB, a full house of connections beside them).
constexpr long kGrowthBoundKib = 64 * 1024;

// hostwarden under the descriptor limit systemd gives, in a sandbox of its own. While it runs, its
// real descriptors (all, the sockets, the files it serves) and RSS are sampled beside what its
// account grants; when the case ends they go into its counters, and a case in which they part
// (more connections and files than the account grants, EMFILE, growth past the shares' bound)
// fails.
struct Target {
  explicit Target(benchmark::State& s) : state(s) {
    fake.add("systemctl", {.stdout_text = "Id=ostrand_rigbridge.service\nMemoryCurrent=5000000\nLoadState=loaded\n"
                                          "ActiveState=active\nSubState=running\nExecMainStartTimestampMonotonic=0\n"
                                          "ExecMainExitTimestampMonotonic=0\nExecMainCode=0\nExecMainStatus=0\n",
                           .delay_seconds = 1});
  }
  benchmark::State& state;
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path hostapd = box.mount_empty("/etc/hostapd");
  fs::path home = box.mount_empty("/home/rock");
  TempDir work{"hostwarden-attacks"};
  FakeCommands fake;  // a systemctl that takes a second, first on the service's PATH
  std::unique_ptr<RunningProcess> service;
  std::unique_ptr<vardel::hostwarden::testing::ProcessWatch> process;
  long rss_started_kib = 0;

  bool start() {
    fs::create_directories(work.path() / "hwd_assets");
    service = box.start("/usr/bin/prlimit", {.args = {"--nofile=" + std::to_string(kNofile) + ":" + std::to_string(kNofile),
                                                      built_program("hostwarden/hostwarden")},
                                             .env = {{"PATH", fake.dir().string() + ":/usr/bin:/bin"}},
                                             .working_directory = work.path()});
    for (int i = 0; i < 200; ++i) {
      if (online(std::chrono::seconds(2)).first) {
        rss_started_kib = rss_kib();
        process = std::make_unique<vardel::hostwarden::testing::ProcessWatch>(
            service->pid(), work.path() / "hwd_assets", std::chrono::milliseconds(20));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Target() {
    report_process();
    if (service) {
      service->send_signal(SIGTERM);
      service->wait(std::chrono::seconds(40));
    }
  }

  // GET /api/online: answered "true", and how long it took.
  std::pair<bool, double> online(std::chrono::seconds limit) {
    const auto start = Clock::now();
    auto result =
        box.run("/usr/bin/curl",
                {.args = {"-s", "--max-time", std::to_string(limit.count()), "http://127.0.0.1:2470/api/online"}},
                limit + std::chrono::seconds(10));
    return {result.stdout_text == "true", std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  }

  long rss_kib() const { return vardel::bench::smaps_rollup(std::to_string(service->pid())).rss_kib; }

  // The process's figures beside the account's bounds, as counters; the case fails when they part.
  void report_process() {
    if (!process) return;
    process->stop();
    const auto peak = process->peak();
    const double accept_errors = static_cast<double>(log_count("accept error"));
    state.counters["proc_fd_peak"] = static_cast<double>(peak.descriptors);
    state.counters["proc_fd_limit"] = kNofile;
    state.counters["proc_conns_files_peak"] = static_cast<double>(peak.sockets_and_files);
    state.counters["proc_conns_files_granted"] = kConnectionsAndFiles;
    state.counters["proc_files_peak"] = static_cast<double>(peak.files);
    state.counters["proc_rss_growth_peak_mib"] = mib(peak.rss_kib - rss_started_kib);
    state.counters["proc_accept_errors"] = accept_errors;
    std::string parted;
    if (peak.sockets_and_files > kConnectionsAndFiles + kPartingSlack) {
      parted += fmt::format("{} connections and files open where the account grants {}; ", peak.sockets_and_files,
                            kConnectionsAndFiles);
    }
    if (peak.files > kCap + kPartingSlack) parted += fmt::format("{} files open of {}; ", peak.files, kCap);
    if (peak.descriptors >= kNofile - 1 || accept_errors > 0) {
      parted += fmt::format("{} descriptors of {}, {} accept errors; ", peak.descriptors, kNofile, accept_errors);
    }
    if (peak.rss_kib - rss_started_kib > kGrowthBoundKib) {
      parted += fmt::format("RSS grew by {:.1f} MiB; ", mib(peak.rss_kib - rss_started_kib));
    }
    if (parted.empty()) return;
    // A failed case shows no counters: the newcomer's figures go into its message.
    std::string figures;
    for (const auto& [name, counter] : state.counters) {
      if (name.ends_with("answered_percent") || name.ends_with("slowest_ms") || name.starts_with("rss_growth")) {
        figures += fmt::format(" {}={:.4g}", name, counter.value);
      }
    }
    state.SkipWithError(("the process parts from its account: " + parted + "figures:" + figures).c_str());
  }

  // Runs the h2 client inside (port 2470 put after the command).
  ProcessResult h2(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(300)) {
    args.insert(args.begin(), h2_client());
    args.insert(args.begin() + 2, "2470");
    return box.run("/usr/bin/python3", {.args = args}, limit);
  }
  std::unique_ptr<RunningProcess> h2_in_background(std::vector<std::string> args) {
    args.insert(args.begin(), h2_client());
    args.insert(args.begin() + 2, "2470");
    return box.start("/usr/bin/python3", {.args = args});
  }

  // A GET answered with a 2xx, and how long it took; from another loopback address when given.
  std::pair<bool, double> get(const std::string& path, std::chrono::seconds limit, const std::string& from = "") {
    std::vector<std::string> args = {
        "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", std::to_string(limit.count())};
    if (!from.empty()) args.insert(args.end(), {"--interface", from});
    args.push_back("http://127.0.0.1:2470" + path);
    const auto start = Clock::now();
    auto result = box.run("/usr/bin/curl", {.args = args}, limit + std::chrono::seconds(10));
    return {result.stdout_text.starts_with("2"),
            std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  }

  std::size_t log_count(const std::string& text) const {
    std::string log;
    try {
      log = read_file(logs / "tarn_base_system" / "main.log");
    } catch (...) {
      return 0;
    }
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
};

// The highest RSS of the service while it lives (polled every `every`): stop() ends the watch.
class PeakRss {
 public:
  PeakRss(const Target& target, std::chrono::milliseconds every) : peak_(target.rss_kib()) {
    watch_ = std::thread([this, &target, every] {
      while (!done_) {
        peak_ = std::max(peak_.load(), target.rss_kib());
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~PeakRss() { stop(); }
  long stop() {
    done_ = true;
    if (watch_.joinable()) watch_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_;
  std::thread watch_;
};

void BM_OverlongTrailer(benchmark::State& state) {
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  double serving = 0;
  for (auto _ : state) {
    target.box.run(
        "/usr/bin/python3",
        {.args = {"-c",
                  "import socket;s=socket.create_connection(('127.0.0.1',2470));s.sendall(b'POST /api/power "
                  "HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/json\\r\\nTransfer-Encoding: "
                  "chunked\\r\\n\\r\\n2\\r\\n{}\\r\\n0\\r\\nX-T: '+b'a'*65600+b'\\r\\n\\r\\n');print(s.recv(99))"}});
    serving = target.online(std::chrono::seconds(5)).first ? 1 : 0;
  }
  state.counters["still_serving"] = serving;
  state.counters["target"] = 1;
}
BENCHMARK(BM_OverlongTrailer)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RefusedHttp2Bodies(benchmark::State& state) {
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  const long before = target.rss_kib();
  long peak = before;
  long after = before;
  std::string answered;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(20));
    auto result =
        target.box.run("/usr/bin/python3", {.args = {h2_client(), "refused", "2470", "/api/wifi", "5", "10", "40"}},
                       std::chrono::seconds(600));
    peak = watch.stop();
    answered = result.stdout_text;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the clients are gone; memory goes back
    after = target.rss_kib();
  }
  if (answered != "answered=50 statuses=415\n")
    state.SkipWithError(("the streams were not answered: " + answered).c_str());
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["rss_growth_after_mib"] = mib(after - before);
  state.counters["target_mib"] = 64;
  state.counters["still_serving"] = target.online(std::chrono::seconds(5)).first ? 1 : 0;
}
BENCHMARK(BM_RefusedHttp2Bodies)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MultiplexedStats(benchmark::State& state) {
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  double share = 0;
  double slowest_online_ms = 0;
  int online_failures = 0;
  int online_asked = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread asker([&] {
      while (!done) {
        auto [ok, ms] = target.online(std::chrono::seconds(1));
        ++online_asked;
        if (!ok) ++online_failures;
        slowest_online_ms = std::max(slowest_online_ms, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // (Each /api/stats runs findmnt: a loaded machine answers only a few a second, hence the bound.)
    auto load = target.box.run(
        "/usr/bin/h2load",
        {.args = {"-n", "3000", "-c", "10", "-m", "100", "-T", "120", "http://127.0.0.1:2470/api/stats"}},
        std::chrono::seconds(900));
    done = true;
    asker.join();
    std::smatch m;
    static const std::regex codes(R"(status codes: (\d+) 2xx)");
    if (std::regex_search(load.stdout_text, m, codes))
      share = std::stod(m[1]) / 3000.0 * 100.0;
    else
      state.SkipWithError(("h2load gave no result: " + load.stdout_text + load.stderr_text).c_str());
    // What became of the others (refused, reset, timed out; which status).
    static const std::regex outcome(R"(requests: [^\n]*\n|status codes: [^\n]*)");
    std::string label;
    for (std::sregex_iterator it(load.stdout_text.begin(), load.stdout_text.end(), outcome), end; it != end; ++it) {
      label += it->str();
    }
    std::replace(label.begin(), label.end(), '\n', ' ');
    state.SetLabel(label);
  }
  state.counters["share_2xx_percent"] = share;
  state.counters["target_percent"] = 100;
  state.counters["online_slowest_ms"] = slowest_online_ms;
  state.counters["online_failures"] = online_failures;
  state.counters["online_asked"] = online_asked;
}
BENCHMARK(BM_MultiplexedStats)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleConnections(benchmark::State& state) {
  raise_nofile();
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  constexpr int kIdle = 2000;
  double locked_out = 0;
  double answer_ms = 0;
  int connected = 0;
  for (auto _ : state) {
    std::vector<int> held = target.box.inside([] {
      std::vector<int> fds;
      for (int i = 0; i < kIdle; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(2470);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          fds.push_back(fd);
        } else {
          ::close(fd);
        }
      }
      return fds;
    });
    connected = static_cast<int>(held.size());
    auto [ok, ms] = target.online(std::chrono::seconds(10));
    locked_out = ok ? 0 : 1;
    answer_ms = ms;
    for (int fd : held) ::close(fd);
  }
  state.counters["idle_connected"] = connected;
  state.counters["new_client_locked_out"] = locked_out;
  state.counters["target_locked_out"] = 0;
  state.counters["new_client_answer_ms"] = answer_ms;
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Http2HeaderList(benchmark::State& state) {
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  const long before = target.rss_kib();
  long peak = before;
  std::string answer;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(10));
    // 36,000 references to one 4 KB field: about 147 MB once decoded.
    answer = target.h2({"header-list", "/api/online", "36000"}).stdout_text;
    peak = watch.stop();
  }
  if (answer.find("status=431") == std::string::npos) state.SkipWithError(("not refused: " + answer).c_str());
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["target_mib"] = 16;
  state.counters["still_serving"] = target.online(std::chrono::seconds(5)).first ? 1 : 0;
}
BENCHMARK(BM_Http2HeaderList)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DroppedConnectionsWithQueuedCommands(benchmark::State& state) {
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  double services_ms = 0;
  bool answered = false;
  std::string dropped;
  for (auto _ : state) {
    dropped = target.h2({"drop", "/api/services", "5", "100"}).stdout_text;
    std::tie(answered, services_ms) = target.get("/api/services", std::chrono::seconds(120));
  }
  if (dropped != "dropped=500\n") state.SkipWithError(("the client failed: " + dropped).c_str());
  state.counters["services_answered"] = answered ? 1 : 0;
  state.counters["services_ms"] = services_ms;
  state.counters["target_ms"] = 2000;
  state.counters["systemctl_runs"] = static_cast<double>(target.fake.calls("systemctl").size());
}
BENCHMARK(BM_DroppedConnectionsWithQueuedCommands)->Iterations(1)->Unit(benchmark::kMillisecond);

// GET /api/online asked `times` times while an attack holds on: slowest answer and failures.
void ask_online(benchmark::State& state, Target& target, int times, const std::string& from, const char* prefix) {
  double slowest = 0;
  int failures = 0;
  for (int i = 0; i < times; ++i) {
    auto [ok, ms] = target.get("/api/online", std::chrono::seconds(10), from);
    if (!ok) ++failures;
    slowest = std::max(slowest, ms);
  }
  state.counters[std::string(prefix) + "_slowest_ms"] = slowest;
  state.counters[std::string(prefix) + "_failures"] = failures;
}

void BM_Http2StreamsHoldingFiles(benchmark::State& state) {
  Target target(state);
  fs::create_directories(target.work.path() / "hwd_assets");
  write_file(target.work.path() / "hwd_assets" / "index.html", std::string(400 * 1024, 'p'));
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  std::string held;
  for (auto _ : state) {
    auto holder = target.h2_in_background({"hold", "/", "11", "100"});
    holder->wait_for_output([](const std::string& out, const std::string&) { return out.starts_with("held="); },
                            std::chrono::seconds(120));
    held = holder->stdout_so_far();
    // (1,100 streams are past one address's share of running handlers: the other client comes from
    // another address.)
    ask_online(state, target, 5, "127.0.0.2", "online");
  }
  state.counters["target_ms"] = 1000;
  state.counters["accept_errors"] = static_cast<double>(target.log_count("accept error"));
  state.counters["answer_heads_held"] = held.size() > 5 ? std::stod(held.substr(5)) : 0;
}
BENCHMARK(BM_Http2StreamsHoldingFiles)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Http2ZeroWindowAnswers(benchmark::State& state) {
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  for (auto _ : state) {
    auto holder = target.h2_in_background({"hold", "/api/online", "128", "1"});
    holder->wait_for_output([](const std::string& out, const std::string&) { return out.starts_with("held="); },
                            std::chrono::seconds(120));
    ask_online(state, target, 5, "127.0.0.2", "other_address");
    // Past the progress deadline (60 s) of the answers that never got a window.
    std::this_thread::sleep_for(std::chrono::seconds(75));
    ask_online(state, target, 1, "", "same_address_after_75s");
  }
  state.counters["target_ms"] = 1000;
}
BENCHMARK(BM_Http2ZeroWindowAnswers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Http2TrickledFileAnswers(benchmark::State& state) {
  Target target(state);
  fs::create_directories(target.work.path() / "hwd_assets");
  write_file(target.work.path() / "hwd_assets" / "index.html", std::string(400 * 1024, 'p'));
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  std::string held;
  double ended_after_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto trickler = target.h2_in_background({"trickle", "/", "56", "8", "30"});
    trickler->wait_for_output([](const std::string& out, const std::string&) { return out.starts_with("held="); },
                              std::chrono::seconds(120));
    held = trickler->stdout_so_far();
    double slowest = 0;
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
      auto [ok, ms] = target.get("/", std::chrono::seconds(10), "127.0.0.2");
      if (!ok) ++failures;
      slowest = std::max(slowest, ms);
    }
    state.counters["other_address_slowest_ms"] = slowest;
    state.counters["other_address_failures"] = failures;
    if (trickler->wait_for_output(
            [](const std::string& out, const std::string&) { return out.find("ended=all") != std::string::npos; },
            std::chrono::seconds(300))) {
      ended_after_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    auto [ok, ms] = target.get("/", std::chrono::seconds(10));
    state.counters["same_address_after_ms"] = ok ? ms : -1;
  }
  state.counters["target_ms"] = 1000;
  state.counters["answer_heads_held"] = held.size() > 5 ? std::stod(held.substr(5)) : 0;
  state.counters["trickled_answers_reset_after_s"] = ended_after_s;
}
BENCHMARK(BM_Http2TrickledFileAnswers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Http2HeldBodies(benchmark::State& state) {
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  const long before = target.rss_kib();
  long peak = before;
  long after = before;
  std::string answered;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(20));
    auto sender = target.h2_in_background({"bodies", "/api/power", "2", "100", "2048", "end"});
    sender->wait_for_output([](const std::string& out, const std::string&) { return out.starts_with("held="); },
                            std::chrono::seconds(600));
    peak = watch.stop();
    answered = sender->stdout_so_far();
    // The connections stay open (the client reads on); what the bodies held goes back meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    after = target.rss_kib();
  }
  if (!answered.starts_with("held=0 ")) state.SkipWithError(("the bodies were not all answered: " + answered).c_str());
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["target_peak_mib"] = 64;
  state.counters["rss_growth_20s_after_mib"] = mib(after - before);
  state.counters["target_after_mib"] = 32;
  state.counters["still_serving"] = target.online(std::chrono::seconds(5)).first ? 1 : 0;
}
BENCHMARK(BM_Http2HeldBodies)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Http2ResetStreamWindow(benchmark::State& state) {
  Target target(state);
  target.fake.add_script("systemctl", "sleep 30\n");
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  std::string sent;
  for (auto _ : state) sent = target.h2({"reset-window", "/api/services", "/api/wifi"}).stdout_text;
  state.counters["new_body_bytes_through"] = sent.size() > 5 ? std::stod(sent.substr(5)) : 0;
  state.counters["target_bytes"] = 262144;
}
BENCHMARK(BM_Http2ResetStreamWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Many attacking addresses, one newcomer ---------------------------------------------------
// The attackers come from 127.1.x.y (bench/hostwarden_attackers.py numbers them); a newcomer from a
// fresh 127.9.0.n each time it asks.

std::string attackers() { return (fs::path(VARDEL_SOURCE_DIR) / "bench/hostwarden_attackers.py").string(); }

// The front end a newcomer loads (a page and its 1 MB bundle) and commands that answer at once, so
// that what a newcomer waits for is the account alone.
void serve_quickly(Target& target) {
  fs::create_directories(target.work.path() / "hwd_assets");
  write_file(target.work.path() / "hwd_assets" / "index.html", std::string(2 * 1024, 'p'));
  write_file(target.work.path() / "hwd_assets" / "app.js", std::string(1000 * 1000, 'j'));
  write_file(target.hostapd / "hostapd.conf", "interface=wlan0\nssid=Cart 1\nchannel=6\n");
  target.fake.add("systemctl", {.stdout_text = "Id=ostrand_rigbridge.service\nMemoryCurrent=5000000\nLoadState=loaded\n"
                                               "ActiveState=active\nSubState=running\n"});
  target.fake.add("reboot", {});
  target.fake.add("shutdown", {});
  target.fake.add("findmnt", {.stdout_text = "/dev/root ext4 1000 400 600 40% /\n"});
}

std::unique_ptr<RunningProcess> attack(Target& target, std::vector<std::string> args) {
  args.insert(args.begin(), attackers());
  args.insert(args.begin() + 2, "2470");
  return target.box.start("/usr/bin/python3", {.args = args});
}

// The attacker's "held=..." line (empty when it never came).
std::string wait_held(RunningProcess& attacker, std::chrono::seconds limit = std::chrono::seconds(180)) {
  attacker.wait_for_output(
      [](const std::string& out, const std::string& err) {
        return out.find('\n') != std::string::npos || err.find("Error") != std::string::npos;
      },
      limit);
  std::string out = attacker.stdout_so_far();
  return out.substr(0, out.find('\n'));
}

// A number after `key=` in an attacker's line (0 when missing).
double field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + key.size() + 1);
}

// What a fresh address gets: GET /api/online, /index.html, /app.js, /api/services and POST
// /api/power, /api/wifi (21-byte bodies), over HTTP/1.1 and HTTP/2 (prior knowledge), the two
// protocols side by side. An answer counts when it is a 2xx that came whole within curl's 5 s; the
// slowest time is over all twelve.
struct NewcomerResult {
  int asked = 0;
  int answered = 0;
  double slowest_ms = 0;
  std::string slowest;  // "h2 GET /app.js": where a newcomer waits longest
  std::string failed;   // "h2 POST /api/wifi:503 ..."
};

NewcomerResult newcomer(Target& target) {
  static std::atomic<int> next{1};
  const std::string from = "127.9.0." + std::to_string(next++ % 250 + 1);
  struct Ask {
    const char* method;
    const char* path;
    const char* body;
  };
  static const Ask asks[] = {{"GET", "/api/online", nullptr},
                             {"GET", "/index.html", nullptr},
                             {"GET", "/app.js", nullptr},
                             {"GET", "/api/services", nullptr},
                             {"POST", "/api/power", R"({"command":"restart"})"},
                             {"POST", "/api/wifi", R"({"ssid":"Newcomer01"})"}};
  NewcomerResult result;
  std::mutex lock;
  auto run = [&](bool h2) {
    for (const Ask& ask : asks) {
      std::vector<std::string> args = {"-s",         "-o", "/dev/null",   "-w", "%{http_code}",
                                       "--max-time", "5",  "--interface", from};
      if (h2) args.push_back("--http2-prior-knowledge");
      if (ask.body != nullptr) {
        args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", ask.body});
      }
      args.push_back(std::string("http://127.0.0.1:2470") + ask.path);
      const auto start = Clock::now();
      auto answer = target.box.run("/usr/bin/curl", {.args = args}, std::chrono::seconds(20));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::lock_guard guard(lock);
      ++result.asked;
      if (ms > result.slowest_ms) {
        result.slowest_ms = ms;
        result.slowest = std::string(h2 ? "h2 " : "h1 ") + ask.method + " " + ask.path;
      }
      // A 2xx head whose body did not all come in time (curl gives up: exit 28) is no answer: the
      // browser's page is still loading.
      const bool whole = answer.exit_status == 0;
      if (answer.stdout_text.starts_with("2") && whole) {
        ++result.answered;
      } else {
        result.failed += std::string(h2 ? "h2 " : "h1 ") + ask.method + " " + ask.path + ":" +
                         (answer.stdout_text.empty() ? "none" : answer.stdout_text) +
                         (whole ? "" : " (exit " + std::to_string(answer.exit_status.value_or(-1)) + ")") + " ";
      }
    }
  };
  std::thread h2_side(run, true);
  run(false);
  h2_side.join();
  return result;
}

// The newcomer's figures under `prefix` (share answered in percent, slowest answer), its failures
// added to the label.
void count_newcomer(benchmark::State& state, Target& target, const std::string& prefix, std::string& label) {
  const NewcomerResult r = newcomer(target);
  state.counters[prefix + "_answered_percent"] = r.asked ? 100.0 * r.answered / r.asked : 0;
  state.counters[prefix + "_slowest_ms"] = r.slowest_ms;
  label += prefix + " slowest: " + r.slowest + " ";
  if (!r.failed.empty()) label += prefix + ": " + r.failed;
}

void newcomer_targets(benchmark::State& state) {
  state.counters["target_answered_percent"] = 100;
  state.counters["target_slowest_ms"] = 2000;
}

int per_address(int total, int addresses) { return (total + addresses - 1) / addresses; }

void sleep_until(Clock::time_point at) { std::this_thread::sleep_until(at); }

// Every place for a connection (448 under nofile 1024) taken by event streams that are never read,
// spread over state.range(0) addresses.
// A hostwarden serving the front end quickly (its commands answer at once), started; false (and the
// benchmark skipped) when it did not come up.
bool start_serving_quickly(benchmark::State& state, Target& target) {
  raise_nofile();
  serve_quickly(target);
  if (target.start()) return true;
  state.SkipWithError("hostwarden did not come up");
  return false;
}

// The newcomer asked once before the attacks (a control), then at each of `at_seconds` after they all
// hold what they came for: the figures of the attacks that only hold.
void newcomer_against(benchmark::State& state, const std::vector<std::vector<std::string>>& attacks,
                      std::initializer_list<int> at_seconds) {
  Target target(state);
  if (!start_serving_quickly(state, target)) return;
  std::string label;
  for (auto _ : state) {
    count_newcomer(state, target, "unattacked", label);
    std::vector<std::unique_ptr<RunningProcess>> attackers;
    for (const auto& args : attacks) attackers.push_back(attack(target, args));
    double held = 0;
    for (auto& attacker : attackers) {
      const std::string line = wait_held(*attacker);
      held += field(line, "held");
      label += line + " ";
    }
    // (what each attacker says it holds: connections of unread streams and slow bodies, streams of
    // held files and handlers)
    state.counters["attack_held"] = held;
    const auto start = Clock::now();
    for (int at : at_seconds) {
      sleep_until(start + std::chrono::seconds(at));
      count_newcomer(state, target, "at_" + std::to_string(at) + "s", label);
    }
  }
  newcomer_targets(state);
  state.SetLabel(label);
}

void BM_EventStreamsNeverRead(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  newcomer_against(state,
                   {{"h1-streams", "0", std::to_string(addresses), std::to_string(per_address(448, addresses)),
                     "/api/update/status/stream"}},
                   {0, 20});
}
BENCHMARK(BM_EventStreamsNeverRead)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// 4 POST /api/wifi an address declaring 2 MiB bodies that come at 11 KiB every 15 s.
void BM_SlowDeclaredBodies(benchmark::State& state) {
  newcomer_against(
      state, {{"h1-bodies", "0", std::to_string(state.range(0)), "4", "/api/wifi", "2097152", "11264", "15"}}, {3, 35});
}
BENCHMARK(BM_SlowDeclaredBodies)->Arg(6)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// 200 HTTP/2 connections x 4 GET /api/stats, each stream carrying 64 KiB of body nobody reads.
void BM_QueuedHttp2Bodies(benchmark::State& state) {
  Target target(state);
  if (!start_serving_quickly(state, target)) return;
  const int addresses = static_cast<int>(state.range(0));
  std::string label;
  count_newcomer(state, target, "unattacked", label);  // (the front end loaded once before)
  const long before = target.rss_kib();
  long peak = before;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(20));
    const auto started = Clock::now();
    auto attacker = attack(target, {"h2-streams", "0", std::to_string(addresses),
                                    std::to_string(per_address(200, addresses)), "4", "GET", "/api/stats", "64", "0"});
    // While the connections open and their first bodies come, then while the bodies come.
    sleep_until(started + std::chrono::milliseconds(500));
    count_newcomer(state, target, "early", label);
    sleep_until(started + std::chrono::seconds(2));
    count_newcomer(state, target, "wave", label);
    const std::string held = wait_held(*attacker);
    state.counters["attack_body_mib"] = field(held, "body_bytes") / (1024.0 * 1024.0);
    count_newcomer(state, target, "held", label);
    peak = watch.stop();
    label += held + " ";
    // (each statistics answer needs a findmnt; requests waiting together share a run)
    state.counters["findmnt_runs"] = static_cast<double>(target.fake.calls("findmnt").size());
  }
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["target_peak_mib"] = 64;
  newcomer_targets(state);
  state.SetLabel(label);
}
BENCHMARK(BM_QueuedHttp2Bodies)->Arg(2)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// Two POST /api/wifi declaring 2 MiB each (together one connection's share) on one HTTP/2
// connection, their first bytes right behind the headers.
void BM_TwoDeclaredBodiesOnOneConnection(benchmark::State& state) {
  Target target(state);
  if (!start_serving_quickly(state, target)) return;
  std::string out;
  for (auto _ : state) {
    auto pair = attack(target, {"h2-post-pair", "/api/wifi", "2097152"});
    out = pair->wait(std::chrono::seconds(120)).stdout_text;
  }
  state.counters["accepted"] = field(out, "accepted");
  state.counters["target_accepted"] = 2;
  state.SetLabel(out.substr(0, out.find('\n')));
}
BENCHMARK(BM_TwoDeclaredBodiesOnOneConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

// Zero-window streams of the 1 MB bundle: 4 addresses x 14 connections x 8, and every other
// address of state.range(0) with 8 (each "small").
void BM_FilesHeldByManyAddresses(benchmark::State& state) {
  const std::string small = std::to_string(state.range(0) - 4);
  newcomer_against(state,
                   {{"h2-streams", "0", "4", "14", "8", "GET", "/app.js", "0", "1"},
                    {"h2-streams", "4", small, "1", "8", "GET", "/app.js", "0", "1"}},
                   {0, 30});
}
BENCHMARK(BM_FilesHeldByManyAddresses)->Arg(11)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// Event streams over HTTP/2: 4 addresses x 1,100 (11 connections x 100), and every other address
// of state.range(0) with 16.
void BM_HandlersHeldByManyAddresses(benchmark::State& state) {
  const std::string small = std::to_string(state.range(0) - 4);
  newcomer_against(state,
                   {{"h2-streams", "0", "4", "11", "100", "GET", "/api/update/status/stream", "0", "0"},
                    {"h2-streams", "4", small, "1", "16", "GET", "/api/update/status/stream", "0", "0"}},
                   {0});
}
BENCHMARK(BM_HandlersHeldByManyAddresses)->Arg(16)->Arg(36)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// RSS growth at the peak and 20 s after, against their targets, and the newcomer's targets and
// failures (the label).
void memory_and_newcomer_figures(benchmark::State& state, long before, long peak, long after,
                                 const std::string& label) {
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["target_peak_mib"] = 64;
  state.counters["rss_growth_20s_after_mib"] = mib(after - before);
  state.counters["target_after_mib"] = 32;
  newcomer_targets(state);
  state.SetLabel(label);
}

// The attacks together on 370 connections from state.range(0) addresses: unread HTTP/1.1 event
// streams (112 connections), GET /api/stats with 64 KiB bodies (102 x 4 streams), zero-window
// streams of the bundle (56 x 8) and unfinished 2 MiB POST /api/wifi bodies (100 x 2). Then every
// HTTP/2 stream is reset, the connections kept open (the HTTP/1.1 event streams go on, unread).
void BM_CombinedAttackMemory(benchmark::State& state) {
  Target target(state);
  if (!start_serving_quickly(state, target)) return;
  const int n = static_cast<int>(state.range(0));
  const int streams_addrs = std::max(1, n * 4 / 14);
  const int stats_addrs = std::max(1, n * 2 / 14);
  const int files_addrs = streams_addrs;
  const int bodies_addrs = std::max(1, n - streams_addrs - stats_addrs - files_addrs);
  std::string label;
  count_newcomer(state, target, "unattacked", label);  // (the front end loaded once before)
  const long before = target.rss_kib();
  long peak = before;
  long after = before;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(20));
    int first = 0;
    auto next = [&first](int addrs) { return std::to_string(std::exchange(first, first + addrs)); };
    auto streams = attack(target, {"h1-streams", next(streams_addrs), std::to_string(streams_addrs),
                                   std::to_string(112 / streams_addrs), "/api/update/status/stream"});
    auto stats = attack(target, {"h2-streams", next(stats_addrs), std::to_string(stats_addrs),
                                 std::to_string(102 / stats_addrs), "4", "GET", "/api/stats", "64", "0"});
    auto files = attack(target, {"h2-streams", next(files_addrs), std::to_string(files_addrs),
                                 std::to_string(56 / files_addrs), "8", "GET", "/app.js", "0", "1"});
    auto bodies = attack(target, {"h2-streams", next(bodies_addrs), std::to_string(bodies_addrs),
                                  std::to_string(100 / bodies_addrs), "2", "POST", "/api/wifi", "2048", "0"});
    for (auto* attacker : {streams.get(), stats.get(), files.get(), bodies.get()}) label += wait_held(*attacker) + " ";
    std::this_thread::sleep_for(std::chrono::seconds(5));
    count_newcomer(state, target, "at_peak", label);
    peak = watch.stop();
    for (auto* attacker : {stats.get(), files.get(), bodies.get()}) attacker->send_signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    after = target.rss_kib();
  }
  memory_and_newcomer_figures(state, before, peak, after, label);
}
BENCHMARK(BM_CombinedAttackMemory)->Arg(14)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Writers that cannot make progress ----------------------------------------------------------

// Sleeps until `seconds` after `start`, then asks the newcomer (its figures under "at_<seconds>s").
void newcomer_at(benchmark::State& state, Target& target, Clock::time_point start, int seconds, std::string& label) {
  sleep_until(start + std::chrono::seconds(seconds));
  count_newcomer(state, target, "at_" + std::to_string(seconds) + "s", label);
}

using Attackers = std::vector<std::unique_ptr<RunningProcess>>;

// An attack on a started target: `run` starts its attackers, asks the newcomer as it goes (its
// figures and the attackers' lines into the label) and gives back the attackers, which are then
// ended. RSS growth at the peak (while `run` runs) and 20 s after the attackers are gone, and the
// newcomer's figures against their targets.
void attack_case(benchmark::State& state, Target& target, const std::function<Attackers(std::string&)>& run) {
  std::string label;
  count_newcomer(state, target, "unattacked", label);
  const long before = target.rss_kib();
  long peak = before;
  long after = before;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(20));
    Attackers attackers = run(label);
    peak = watch.stop();
    attackers.clear();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    after = target.rss_kib();
  }
  memory_and_newcomer_figures(state, before, peak, after, label);
}

// Connections that never read (a 4 KiB receive buffer) with wide windows, state.range(0) addresses x
// 14 x 8 GET /app.js, 8 more on each every 22 s, for 50 s: the memory their answers hold.
void BM_AnswersNobodyReads(benchmark::State& state) {
  Target target(state);
  if (!start_serving_quickly(state, target)) return;
  attack_case(state, target, [&](std::string& label) {
    const auto start = Clock::now();
    Attackers attackers;
    attackers.push_back(
        attack(target, {"h2-stuck", "0", std::to_string(state.range(0)), "14", "8", "22", "/app.js"}));
    label += wait_held(*attackers.back()) + " ";
    newcomer_at(state, target, start, 5, label);
    newcomer_at(state, target, start, 25, label);
    sleep_until(start + std::chrono::seconds(50));
    return attackers;
  });
}
BENCHMARK(BM_AnswersNobodyReads)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// The same stuck connections (state.range(0) addresses x 14 x 8 GET /app.js) hold the files; then
// 70 fresh addresses ask 8 files each on one connection, read whole: each take makes a stuck
// stream give way.
void BM_GiveWayPastStuckWriters(benchmark::State& state) {
  Target target(state);
  if (!start_serving_quickly(state, target)) return;
  attack_case(state, target, [&](std::string& label) {
    Attackers attackers;
    attackers.push_back(
        attack(target, {"h2-stuck", "0", std::to_string(state.range(0)), "14", "8", "0", "/app.js"}));
    label += wait_held(*attackers.back()) + " ";
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the streams take their files
    const auto start = Clock::now();
    attackers.push_back(attack(target, {"h2-fetch", "100", "70", "8", "/app.js"}));
    newcomer_at(state, target, start, 1, label);
    label += wait_held(*attackers.back(), std::chrono::seconds(180)) + " ";
    newcomer_at(state, target, start, 15, label);
    return attackers;
  });
}
BENCHMARK(BM_GiveWayPastStuckWriters)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// state.range(0) addresses x 8 bodiless POST /api/services/restart (each systemctl restart takes
// 1 s), then x 4 with 2 MiB text bodies that wait behind them in the command queue (4 addresses:
// exactly the 32 MiB the bodies may hold in all).
void BM_RestartBodiesWaitingForCommands(benchmark::State& state) {
  Target target(state);
  raise_nofile();
  serve_quickly(target);
  target.fake.add_script("systemctl", "[ \"$1\" = restart ] && sleep 1\nprintf 'Id=ostrand_rigbridge.service\\n"
                                      "MemoryCurrent=5000000\\nLoadState=loaded\\nActiveState=active\\n"
                                      "SubState=running\\n'\n");
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  const std::string addresses = std::to_string(state.range(0));
  attack_case(state, target, [&](std::string& label) {
    Attackers attackers;
    attackers.push_back(
        attack(target, {"h1-posts", "0", addresses, "8", "/api/services/restart", "0", "text/plain; charset=utf-8"}));
    label += wait_held(*attackers.back()) + " ";
    const auto start = Clock::now();
    attackers.push_back(attack(target, {"h1-posts", "0", addresses, "4", "/api/services/restart", "2097152",
                                        "text/plain; charset=utf-8"}));
    label += wait_held(*attackers.back()) + " ";
    newcomer_at(state, target, start, 3, label);
    newcomer_at(state, target, start, 10, label);
    return attackers;
  });
}
BENCHMARK(BM_RestartBodiesWaitingForCommands)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Work a request leaves behind -------------------------------------------------------------------

// Seconds since the epoch (the clock of a file's modification time and of `date +%s.%N`).
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double modified_seconds(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A hostwarden serving quickly whose systemctl restarts take a second each, their start times
// (seconds since the epoch) written to `starts`.
bool start_with_slow_restarts(benchmark::State& state, Target& target, const fs::path& starts) {
  raise_nofile();
  serve_quickly(target);
  target.fake.add_script("systemctl", "if [ \"$1\" = restart ]; then date +%s.%N >> '" + starts.string() +
                                          "'; sleep 1; exit 0; fi\nprintf 'Id=ostrand_rigbridge.service\\n"
                                          "MemoryCurrent=5000000\\nLoadState=loaded\\nActiveState=active\\n"
                                          "SubState=running\\n'\n");
  if (target.start()) return true;
  state.SkipWithError("hostwarden did not come up");
  return false;
}

std::vector<double> start_times(const fs::path& starts) {
  std::vector<double> times;
  std::error_code ec;
  if (!fs::exists(starts, ec)) return times;
  std::istringstream in(read_file(starts));
  for (std::string line; std::getline(in, line);) times.push_back(std::atof(line.c_str()));
  return times;
}

// After the client: how long the hotspot file went on being rewritten (its last change, from the
// client's end, watched for `watch`), how long restarts went on starting, and the processor time the
// service used meanwhile.
struct Aftermath {
  double last_save_after_s = 0;
  double last_restart_after_s = 0;
  double last_restart_after_last_save_s = 0;
  double restarts = 0;
  double restarts_after_client = 0;
  double busy_cpu_s = 0;
};

Aftermath watch_aftermath(Target& target, const fs::path& starts, double client_done, std::chrono::seconds watch) {
  const fs::path conf = target.hostapd / "hostapd.conf";
  const double cpu = vardel::hostwarden::testing::cpu_seconds(target.service->pid());
  const auto until = Clock::now() + watch;
  double last_save = modified_seconds(conf);
  while (Clock::now() < until) {
    last_save = std::max(last_save, modified_seconds(conf));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Aftermath a;
  a.busy_cpu_s = vardel::hostwarden::testing::cpu_seconds(target.service->pid()) - cpu;
  a.last_save_after_s = std::max(0.0, last_save - client_done);
  const auto times = start_times(starts);
  a.restarts = static_cast<double>(times.size());
  for (double t : times) a.restarts_after_client += t > client_done ? 1 : 0;
  if (!times.empty()) {
    a.last_restart_after_s = std::max(0.0, times.back() - client_done);
    a.last_restart_after_last_save_s = times.back() - last_save;
  }
  return a;
}

void aftermath_figures(benchmark::State& state, const Aftermath& a, long before, long peak, long after) {
  state.counters["restarts"] = a.restarts;
  state.counters["restarts_after_client"] = a.restarts_after_client;
  state.counters["last_restart_after_client_s"] = a.last_restart_after_s;
  state.counters["last_restart_after_last_save_s"] = a.last_restart_after_last_save_s;
  state.counters["target_last_restart_after_last_save_s"] = 10;
  state.counters["last_save_after_client_s"] = a.last_save_after_s;
  state.counters["target_last_save_after_client_s"] = 2;
  state.counters["busy_cpu_s_after_client"] = a.busy_cpu_s;
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["rss_growth_after_mib"] = mib(after - before);
  state.counters["target_rss_growth_mib"] = 32;
}

// A case of saves against slow restarts: `client` runs the client (it may ask the newcomer as it
// goes) and gives back its line for the label; then the newcomer, what the service still does after
// the client, and the memory.
void save_case(benchmark::State& state, const std::function<std::string(Target&, std::string&)>& client) {
  Target target(state);
  const fs::path starts = target.work.path() / "starts";
  if (!start_with_slow_restarts(state, target, starts)) return;
  std::string label;
  const long before = target.rss_kib();
  long peak = before;
  long after = before;
  Aftermath a;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(20));
    const auto started = Clock::now();
    label += client(target, label) + " ";
    const double client_done = wall_seconds();
    state.counters["client_s"] = std::chrono::duration<double>(Clock::now() - started).count();
    count_newcomer(state, target, "after", label);
    a = watch_aftermath(target, starts, client_done, std::chrono::seconds(15));
    peak = watch.stop();
    after = target.rss_kib();
  }
  aftermath_figures(state, a, before, peak, after);
  newcomer_targets(state);
  state.SetLabel(label);
}

// 20,000 POST /api/wifi from one address (h2load, 4 connections x 10 streams), a systemctl whose
// restarts take 1 s; the newcomer 3 s into the flood and once it is done.
void BM_WifiSaveFlood(benchmark::State& state) {
  save_case(state, [&](Target& target, std::string& label) {
    const fs::path body = target.work.path() / "body.json";
    write_file(body, R"({"ssid":"cart-9"})");
    auto load = target.box.start("/usr/bin/h2load",
                                 {.args = {"-n", "20000", "-c", "4", "-m", "10", "-T", "60", "-d", body.string(), "-H",
                                           "content-type: application/json", "http://127.0.0.1:2470/api/wifi"}});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    count_newcomer(state, target, "during", label);
    const auto result = load->wait(std::chrono::seconds(600));
    const auto codes = result.stdout_text.find("status codes:");
    if (codes == std::string::npos) return result.stdout_text;
    return result.stdout_text.substr(codes, result.stdout_text.find('\n', codes) - codes);
  });
}
BENCHMARK(BM_WifiSaveFlood)->Iterations(1)->Unit(benchmark::kSecond);

// 60,000 POST /api/wifi over 6 HTTP/2 connections, each stream reset 10 ms after its body; the
// newcomer as soon as the client is done.
void BM_ResetWifiSaves(benchmark::State& state) {
  save_case(state, [](Target& target, std::string&) {
    const auto reset = target.h2({"reset-bodies", "/api/wifi", "6", "60000", R"({"ssid":"cart-9"})"});
    return reset.stdout_text.substr(0, reset.stdout_text.find('\n'));
  });
}
BENCHMARK(BM_ResetWifiSaves)->Iterations(1)->Unit(benchmark::kSecond);

// ---- clients that leave, downloads without end, saves reset while they are written ----------------

// The service's socket descriptors (its listener and connections).
long service_sockets(Target& target) {
  return vardel::hostwarden::testing::sample_process(target.service->pid(), target.work.path() / "hwd_assets").sockets;
}

// A hotspot file that takes its time to rewrite (some 1.5 MB of remarks before the settings), in
// place of an SD card's slow writes.
void slow_hostapd(Target& target) {
  std::string text;
  for (int i = 0; i < 30000; ++i)
    text += "# a remark of the hotspot's setup, kept as written " + std::to_string(i) + "\n";
  write_file(target.hostapd / "hostapd.conf", text + "interface=wlan0\nssid=Cart 1\nchannel=6\n");
}

// HTTP/1.1 clients that send one request each and close 50 ms later without reading
// (hostwarden/tests/h1_leavers.py), against a systemctl whose restarts take 1 s and a hotspot file
// slow to rewrite: how long after the clients left restarts went on starting and the file being
// rewritten, and how long their sockets were held.
void leaving_case(benchmark::State& state, const std::string& method, const std::string& path, const std::string& body,
                  const std::string& content_type, int conns, int addresses) {
  Target target(state);
  const fs::path starts = target.work.path() / "starts";
  slow_hostapd(target);
  raise_nofile();
  fs::create_directories(target.work.path() / "hwd_assets");
  target.fake.add_script("systemctl", "if [ \"$1\" = restart ]; then date +%s.%N >> '" + starts.string() +
                                          "'; sleep 1; exit 0; fi\necho\n");
  target.fake.add("findmnt", {.stdout_text = "/dev/root ext4 1000 400 600 40% /\n"});
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  const std::string leavers = (fs::path(VARDEL_SOURCE_DIR) / "hostwarden/tests/h1_leavers.py").string();
  const long sockets_before = service_sockets(target);
  std::string line;
  double left = 0;
  double held_after_2s = 0;
  double released_after_s = 0;
  Aftermath a;
  for (auto _ : state) {
    auto run = target.box.run("/usr/bin/python3",
                              {.args = {leavers, "2470", method, path, body, std::to_string(conns),
                                        std::to_string(addresses), "50", content_type}},
                              std::chrono::seconds(120));
    line = run.stdout_text.substr(0, run.stdout_text.find('\n'));
    left = field(line, "left");
    const auto gone = Clock::now();
    released_after_s = -1;
    while (Clock::now() - gone < std::chrono::seconds(60)) {
      const long held = service_sockets(target) - sockets_before;
      if (Clock::now() - gone >= std::chrono::seconds(2) && held_after_2s == 0) held_after_2s = std::max(0L, held);
      if (held <= 0) {
        released_after_s = std::chrono::duration<double>(Clock::now() - gone).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    a = watch_aftermath(target, starts, left, std::chrono::seconds(15));
  }
  state.counters["clients_sent"] = field(line, "sent");
  state.counters["sockets_held_2s_after"] = held_after_2s;
  state.counters["sockets_released_after_s"] = released_after_s;
  state.counters["restarts_after_client"] = a.restarts_after_client;
  state.counters["last_restart_after_client_s"] = a.last_restart_after_s;
  state.counters["last_save_after_client_s"] = a.last_save_after_s;
  state.counters["target_after_client_s"] = 2;
  state.SetLabel(line);
}

// 128 connections an address (of 1 or 16; 448 in all at most, the connection cap) POST
// /api/services/restart.
void BM_Http1LeavingRestarts(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  leaving_case(state, "POST", "/api/services/restart", "ostrand_rigbridge.service", "text/plain",
               std::min(448, 128 * addresses), addresses);
}
BENCHMARK(BM_Http1LeavingRestarts)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// 4 addresses x 32 POST /api/wifi on the slow hotspot file.
void BM_Http1LeavingSaves(benchmark::State& state) {
  leaving_case(state, "POST", "/api/wifi", R"({"ssid":"cart-gone"})", "application/json", 128, 4);
}
BENCHMARK(BM_Http1LeavingSaves)->Iterations(1)->Unit(benchmark::kSecond);

// 4 addresses x 32 GET /api/stats?sample_cpu=10.
void BM_Http1LeavingSamples(benchmark::State& state) {
  leaving_case(state, "GET", "/api/stats?sample_cpu=10", "", "application/json", 128, 4);
}
BENCHMARK(BM_Http1LeavingSamples)->Iterations(1)->Unit(benchmark::kSecond);

// The bytes of the files in a folder of the service's (seen through its root, so that a file
// system mounted inside shows).
double folder_mib(Target& target, const std::string& folder) {
  std::error_code ec;
  double bytes = 0;
  const fs::path seen =
      fs::path("/proc") / std::to_string(target.service->pid()) / "root" / fs::path(folder).relative_path();
  for (fs::directory_iterator it(seen, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (!size_ec) bytes += static_cast<double>(size);
  }
  return bytes / (1024.0 * 1024.0);
}

// A download of a URL whose body never ends, without a rate limit, its client gone after 2 s:
// into a temporary folder on the disk (argument 0) or on a file system of that many MiB: how large
// its file grew, how long after the client it stopped, what it left in the folder, and what the
// next download is answered (409 while it runs on).
void BM_EndlessDownload(benchmark::State& state) {
  Target target(state);
  raise_nofile();
  fs::create_directories(target.work.path() / "hwd_assets");
  FakeHttpPeer& peer = target.box.http_peer(8080);
  peer.route("GET", "/endless", ScriptedReply::with(200).endless_body());
  peer.route("GET", "/missing", ScriptedReply::with(404));
  const fs::path home = target.home;
  fs::create_directories(home / "vardel_A");
  write_file(home / "vardel_A" / "info.json", R"({"version":"1.0.0","product":"cart","hash":"x"})");
  fs::create_symlink(home / "vardel_A", home / "vardel_link");
  std::string folder = (target.work.path() / "tmp").string();
  fs::create_directories(folder);
  if (state.range(0) > 0) {
    folder = "/var/tmp/hostwarden-small";
    target.box.mount_empty(folder);
    auto mounted = target.box.run(
        "/bin/mount", {.args = {"-t", "tmpfs", "-o", "size=" + std::to_string(state.range(0)) + "m", "tmpfs", folder}});
    if (mounted.exit_status != 0) return state.SkipWithError(("mount: " + mounted.stderr_text).c_str());
  }
  target.service = target.box.start("/usr/bin/prlimit",
                                    {.args = {"--nofile=" + std::to_string(kNofile) + ":" + std::to_string(kNofile),
                                              built_program("hostwarden/hostwarden")},
                                     .env = {{"PATH", target.fake.dir().string() + ":/usr/bin:/bin"},
                                             {"TMPDIR", folder},
                                             {"ostrand_home", "/home/rock"},
                                             {"ota_download_bytes_per_sec", "0"}},
                                     .working_directory = target.work.path()});
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = target.online(std::chrono::seconds(2)).first;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) return state.SkipWithError("hostwarden did not come up");
  const double found_mib = folder_mib(target, folder);
  double peak_mib = 0;
  double stopped_after_s = -1;
  double left_mib = 0;
  std::string next;
  for (auto _ : state) {
    target.box.run("/usr/bin/curl",
                   {.args = {"-s", "--max-time", "2", "-X", "POST", "-H", "content-type: application/json", "--data",
                             R"({"url":"http://127.0.0.1:8080/endless","version":"2.0.0"})",
                             "http://127.0.0.1:2470/api/update/download"}},
                   std::chrono::seconds(30));
    const auto gone = Clock::now();
    while (Clock::now() - gone < std::chrono::seconds(90)) {
      peak_mib = std::max(peak_mib, folder_mib(target, folder));
      if (target.log_count("the partial file was removed\")") > 0) {
        stopped_after_s = std::chrono::duration<double>(Clock::now() - gone).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    left_mib = folder_mib(target, folder) - found_mib;
    next = target.box
               .run("/usr/bin/curl",
                    {.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-X", "POST", "-H",
                              "content-type: application/json", "--data",
                              R"({"url":"http://127.0.0.1:8080/missing","version":"2.0.0"})",
                              "http://127.0.0.1:2470/api/update/download"}},
                    std::chrono::seconds(60))
               .stdout_text;
  }
  // Where it stopped, as its log line says (it may stop between two looks at the folder).
  std::string log;
  try {
    log = read_file(target.logs / "tarn_base_system" / "main.log");
  } catch (...) {
  }
  const auto at = log.find("stopped after ");
  const double stopped_at_mib =
      at == std::string::npos ? 0
                              : std::atof(log.c_str() + at + std::string("stopped after ").size()) / (1024.0 * 1024.0);
  state.counters["stopped_at_mib"] = stopped_at_mib;
  state.counters["archive_peak_mib"] = std::max(peak_mib, stopped_at_mib);
  state.counters["stopped_after_client_s"] = stopped_after_s;
  state.counters["folder_left_mib"] = left_mib;
  state.counters["next_download_status"] = std::atof(next.c_str());
  state.SetLabel("bound: 200000000 bytes, margin 16 MiB free; next download " + next);
}
BENCHMARK(BM_EndlessDownload)->Arg(0)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// 4,000 POST /api/wifi over 6 HTTP/2 connections, each stream reset 10 ms after its body, on the slow
// hotspot file: whether the last save that was made (all of them reset) is followed by a restart.
void BM_ResetSavesMidWrite(benchmark::State& state) {
  Target target(state);
  const fs::path starts = target.work.path() / "starts";
  if (!start_with_slow_restarts(state, target, starts)) return;
  slow_hostapd(target);
  Aftermath a;
  std::string line;
  for (auto _ : state) {
    const auto reset = target.h2({"reset-bodies", "/api/wifi", "6", "4000", R"({"ssid":"cart-B"})"});
    line = reset.stdout_text.substr(0, reset.stdout_text.find('\n'));
    a = watch_aftermath(target, starts, wall_seconds(), std::chrono::seconds(15));
  }
  state.counters["restarts"] = a.restarts;
  state.counters["last_restart_after_last_save_s"] = a.restarts > 0 ? a.last_restart_after_last_save_s : -1;
  state.counters["target_last_restart_after_last_save_s_above"] = 0;
  state.SetLabel(line);
}
BENCHMARK(BM_ResetSavesMidWrite)->Iterations(1)->Unit(benchmark::kSecond);

// 150,000 GET /api/update/active over 6 HTTP/2 connections at a time, each stream reset as soon as it
// is sent (a new connection every 900); the newcomer as soon as the client is done.
void BM_ResetActiveReads(benchmark::State& state) {
  Target target(state);
  raise_nofile();
  serve_quickly(target);
  fs::create_directories(target.home / "vardel_A");
  write_file(target.home / "vardel_A" / "info.json", R"({"version":"1.0.0","product":"cart","hash":"x"})");
  fs::create_symlink("/home/rock/vardel_A", target.home / "vardel_link");
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  std::string label;
  const long before = target.rss_kib();
  long peak = before;
  long after = before;
  double busy = 0;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(20));
    const auto started = Clock::now();
    auto reset = target.h2({"reset-gets", "/api/update/active", "150000", "6"});
    state.counters["client_s"] = std::chrono::duration<double>(Clock::now() - started).count();
    label += reset.stdout_text.substr(0, reset.stdout_text.find('\n')) + " ";
    const double cpu = vardel::hostwarden::testing::cpu_seconds(target.service->pid());
    count_newcomer(state, target, "after", label);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    busy = vardel::hostwarden::testing::cpu_seconds(target.service->pid()) - cpu;
    peak = watch.stop();
    after = target.rss_kib();
  }
  state.counters["busy_cpu_s_after_client"] = busy;
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["rss_growth_after_mib"] = mib(after - before);
  state.counters["target_rss_growth_mib"] = 32;
  newcomer_targets(state);
  state.SetLabel(label);
}
BENCHMARK(BM_ResetActiveReads)->Iterations(1)->Unit(benchmark::kSecond);

// 370 idle HTTP/2 connections (10 addresses x 37): what each holds.
void BM_IdleHttp2ConnectionMemory(benchmark::State& state) {
  raise_nofile();
  Target target(state);
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  const long before = target.rss_kib();
  long after = before;
  double held = 0;
  for (auto _ : state) {
    auto idle = attack(target, {"h2-idle", "0", "10", "37"});
    held = field(wait_held(*idle), "held");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    after = target.rss_kib();
  }
  state.counters["connections"] = held;
  state.counters["rss_growth_mib"] = mib(after - before);
  state.counters["rss_per_connection_kib"] = held > 0 ? static_cast<double>(after - before) / held : 0;
}
BENCHMARK(BM_IdleHttp2ConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The blocking pool's turns, and what parked handlers hold --------------------------------------

// The service started as Target::start does, with `env` added (a preloaded slow fsync).
bool start_with_env(benchmark::State& state, Target& target, const std::map<std::string, std::string>& env) {
  raise_nofile();
  serve_quickly(target);
  fs::create_directories(target.work.path() / "hwd_assets");
  ProcessOptions options{.args = {"--nofile=" + std::to_string(kNofile) + ":" + std::to_string(kNofile),
                                  built_program("hostwarden/hostwarden")},
                         .env = {{"PATH", target.fake.dir().string() + ":/usr/bin:/bin"}},
                         .working_directory = target.work.path()};
  options.env.insert(env.begin(), env.end());
  target.service = target.box.start("/usr/bin/prlimit", std::move(options));
  for (int i = 0; i < 200; ++i) {
    if (target.online(std::chrono::seconds(2)).first) {
      target.rss_started_kib = target.rss_kib();
      target.process = std::make_unique<vardel::hostwarden::testing::ProcessWatch>(
          target.service->pid(), target.work.path() / "hwd_assets", std::chrono::milliseconds(20));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  state.SkipWithError("hostwarden did not come up");
  return false;
}

// The h2 client from `from`, with `env` added.
std::unique_ptr<RunningProcess> h2_from(Target& target, const std::string& from, std::vector<std::string> args,
                                        std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), h2_client());
  args.insert(args.begin() + 2, "2470");
  env["H2_FROM"] = from;
  return target.box.start("/usr/bin/python3", {.args = args, .env = env});
}

// Processor time of the service's loop thread (its first), user and system, in seconds.
std::pair<double, double> loop_cpu_seconds(pid_t pid) {
  std::string text;
  try {
    text = read_file(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) / "stat");
  } catch (...) {
    return {0, 0};
  }
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0;
  double system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::atof(field.c_str());
    if (i == 15) system = std::atof(field.c_str());
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / tick, system / tick};
}

// A fresh address's GET of /app.js (1 MB), over HTTP/1.1 or HTTP/2: its time, or -1 when it did
// not come whole within 60 s.
double newcomer_bundle_ms(Target& target, const std::string& from, bool h2) {
  std::vector<std::string> args = {"-s",         "-o", "/dev/null",   "-w", "%{size_download}",
                                   "--max-time", "60", "--interface", from};
  if (h2) args.push_back("--http2-prior-knowledge");
  args.push_back("http://127.0.0.1:2470/app.js");
  const auto start = Clock::now();
  auto answer = target.box.run("/usr/bin/curl", {.args = args}, std::chrono::seconds(80));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return answer.exit_status == 0 && answer.stdout_text == "1000000" ? ms : -1;
}

// state.range(0) addresses each keeping 8 POST /api/wifi in flight on one HTTP/2 connection, every
// fsync taking 20 ms (a card's): a newcomer's 1 MB /app.js over both protocols (five times each,
// the slowest), then the newcomer's whole page. The saves answered meanwhile say how busy the pool
// was.
void BM_NewcomerBundleBesideSlowSaves(benchmark::State& state) {
  Target target(state);
  const std::string preload = built_program("bench/libslow_fsync_preload.so").string();
  if (!start_with_env(state, target, {{"LD_PRELOAD", preload}, {"SLOW_FSYNC_MS", "20"}})) return;
  std::string label;
  double slowest_h1 = 0;
  double slowest_h2 = 0;
  double failed = 0;
  double answered_saves = 0;
  for (auto _ : state) {
    Attackers savers;
    for (int i = 0; i < state.range(0); ++i) {
      savers.push_back(h2_from(target, "127.1.0." + std::to_string(i + 1),
                               {"keep", "POST", "/api/wifi", "8", R"({"ssid":"cart-9"})"}));
    }
    for (auto& saver : savers) {
      saver->wait_for_output([](const std::string& out, const std::string&) { return out.starts_with("held="); },
                             std::chrono::seconds(60));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the pool's lines fill
    for (int i = 0; i < 5; ++i) {
      for (bool h2 : {false, true}) {
        const double ms = newcomer_bundle_ms(target, "127.9.1." + std::to_string(2 * i + (h2 ? 2 : 1)), h2);
        if (ms < 0) ++failed;
        (h2 ? slowest_h2 : slowest_h1) = std::max(h2 ? slowest_h2 : slowest_h1, ms);
      }
    }
    count_newcomer(state, target, "page", label);
    for (auto& saver : savers) {
      const std::string out = saver->stdout_so_far();
      const auto at = out.rfind("answered=");
      if (at != std::string::npos) answered_saves += std::atof(out.c_str() + at + 9);
    }
  }
  state.counters["bundle_h1_slowest_ms"] = slowest_h1;
  state.counters["bundle_h2_slowest_ms"] = slowest_h2;
  state.counters["bundle_failed"] = failed;
  state.counters["saves_answered"] = answered_saves;
  newcomer_targets(state);
  state.SetLabel(label);
}
BENCHMARK(BM_NewcomerBundleBesideSlowSaves)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

// 8 addresses x 512 GET /api/stats?sample_cpu=10 over HTTP/2 (8 connections x 64 streams each), every
// request carrying a 16,000-byte field: the handlers park for 10 s with their heads. RSS growth at
// the peak (target: < 64 MiB), the heads the service took and refused, a newcomer's page 3 s in, and
// the loop thread's processor time while they park and end (system time: the heap trimmed).
void BM_ParkedHandlersWithBigHeads(benchmark::State& state) {
  Target target(state);
  if (!start_serving_quickly(state, target)) return;
  std::string label;
  const long before = target.rss_kib();
  long peak = before;
  double heads = 0;
  double refused = 0;
  std::pair<double, double> loop{0, 0};
  for (auto _ : state) {
    const auto loop_before = loop_cpu_seconds(target.service->pid());
    PeakRss watch(target, std::chrono::milliseconds(20));
    const auto start = Clock::now();
    Attackers parked;
    for (int i = 0; i < 8; ++i) {
      parked.push_back(h2_from(target, "127.1.0." + std::to_string(i + 1),
                               {"hold-open", "/api/stats?sample_cpu=10", "8", "64"}, {{"H2_PAD", "16000"}}));
    }
    newcomer_at(state, target, start, 3, label);
    for (auto& client : parked) {
      client->wait_for_output(
          [](const std::string& out, const std::string&) { return out.starts_with("held=") && out.ends_with("\n"); },
          std::chrono::seconds(180));
      const std::string out = client->stdout_so_far();
      heads += field(out, "held");
      const auto at = out.find("refused:");
      if (at != std::string::npos) refused += std::atof(out.c_str() + at + 8);
      label += out.substr(0, out.find('\n')) + " ";
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // what the ends left is trimmed
    peak = watch.stop();
    const auto loop_after = loop_cpu_seconds(target.service->pid());
    loop = {loop_after.first - loop_before.first, loop_after.second - loop_before.second};
  }
  // (A case whose process parts from its account shows no counters: the figures go to the log too.)
  fmt::print(stderr, "parked handlers: RSS growth at the peak {:.1f} MiB, loop {:.2f} s user {:.2f} s system; {}\n",
             mib(peak - before), loop.first, loop.second, label);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["target_mib"] = 64;
  state.counters["answered_heads"] = heads;
  state.counters["refused_streams"] = refused;
  state.counters["loop_user_cpu_s"] = loop.first;
  state.counters["loop_system_cpu_s"] = loop.second;
  newcomer_targets(state);
  state.SetLabel(label);
}
BENCHMARK(BM_ParkedHandlersWithBigHeads)->Iterations(1)->Unit(benchmark::kSecond);

// 64 addresses, one HTTP/2 connection each, keep 100 GET /api/stats?sample_cpu=10 in flight for 40 s,
// every request carrying a 16,000-byte field, and ask each refused stream again at once (a connection
// the service ends is replaced by a new one): the handlers' total fits some 800 such heads, so most
// streams are refused. RSS growth at the peak (target: < 64 MiB), a newcomer's GET /index.html every
// half second meanwhile (HTTP/1.1 and HTTP/2 in turn; slowest and median, target: < 2 s), the loop
// thread's processor time over the flood and its share of a core in the last 15 s (once the bursts
// of refusals each address and connection may have are spent), and what the flooders saw (streams opened and refused,
// connections told to calm down).
// `addresses` flooders, `per_address` from each; `go_on`: a connection told to calm down goes on
// sending heads until it is closed (and its flooder opens the next).
void refused_stream_flood(benchmark::State& state, int addresses, int per_address, bool go_on) {
  Target target(state);
  if (!start_serving_quickly(state, target)) return;
  const int flooder_count = addresses * per_address;
  constexpr int kSeconds = 40;
  constexpr int kLastSeconds = 15;  // the loop's share of a core once the bursts of refusals are spent
  std::string label;
  const long before = target.rss_kib();
  long peak = before;
  double opened = 0;
  double refused = 0;
  double connections = 0;
  double calmed = 0;
  std::vector<double> times;
  int failed = 0;
  std::pair<double, double> loop{0, 0};
  double flood_seconds = 0;
  double last_loop_percent = 0;
  for (auto _ : state) {
    const auto loop_before = loop_cpu_seconds(target.service->pid());
    PeakRss watch(target, std::chrono::milliseconds(20));
    const auto start = Clock::now();
    Attackers flooders;
    for (int i = 0; i < flooder_count; ++i) {
      const int address = i / per_address;
      std::map<std::string, std::string> env = {{"H2_PAD", "16000"}};
      if (go_on) env["H2_GO_ON"] = "1";
      flooders.push_back(
          h2_from(target, "127.1." + std::to_string(address / 200) + "." + std::to_string(address % 200 + 1),
                  {"refill", "/api/stats?sample_cpu=10", "100", std::to_string(kSeconds), "1000000"}, env));
    }
    std::optional<std::pair<double, double>> loop_late;
    Clock::time_point late_at;
    for (int i = 0; Clock::now() < start + std::chrono::seconds(kSeconds - 1); ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(500 * (i + 1)));
      if (!loop_late && Clock::now() >= start + std::chrono::seconds(kSeconds - kLastSeconds)) {
        loop_late = loop_cpu_seconds(target.service->pid());
        late_at = Clock::now();
      }
      const bool h2 = i % 2 == 1;
      std::vector<std::string> args = {"-s", "-o",           "/dev/null",
                                       "-w", "%{http_code}", "--max-time",
                                       "30", "--interface",  "127.9.2." + std::to_string(i % 250 + 1)};
      if (h2) args.push_back("--http2-prior-knowledge");
      args.push_back("http://127.0.0.1:2470/index.html");
      const auto asked = Clock::now();
      auto answer = target.box.run("/usr/bin/curl", {.args = args}, std::chrono::seconds(40));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      if (answer.exit_status == 0 && answer.stdout_text == "200") {
        times.push_back(ms);
      } else {
        ++failed;
        label += fmt::format("newcomer {}:{} ", h2 ? "h2" : "h1", answer.stdout_text);
      }
    }
    if (loop_late) {
      const auto now = loop_cpu_seconds(target.service->pid());
      last_loop_percent = 100.0 * (now.first + now.second - loop_late->first - loop_late->second) /
                          std::chrono::duration<double>(Clock::now() - late_at).count();
    }
    for (auto& flooder : flooders) {
      flooder->wait_for_output(
          [](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
          std::chrono::seconds(60));
      const std::string out = flooder->stdout_so_far();
      connections += field(out, "connections");
      opened += field(out, "opened");
      refused += field(out, "refused");
      const auto at = out.find("ENHANCE_YOUR_CALM:");
      if (at != std::string::npos) calmed += std::atof(out.c_str() + at + 18);
    }
    flood_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto loop_after = loop_cpu_seconds(target.service->pid());
    loop = {loop_after.first - loop_before.first, loop_after.second - loop_before.second};
    peak = watch.stop();
    flooders.clear();
  }
  std::ranges::sort(times);
  const double slowest = times.empty() ? 0 : times.back();
  const double median = times.empty() ? 0 : times[times.size() / 2];
  fmt::print(stderr,
             "refused-stream flood: RSS growth at the peak {:.1f} MiB; newcomer's page slowest {:.0f} ms, median "
             "{:.0f} ms, {} failed; loop {:.2f} s user {:.2f} s system over {:.1f} s, {:.0f} % of a core in the last "
             "{} s; {:.0f} connections, {:.0f} streams opened, {:.0f} refused, {:.0f} told to calm down\n",
             mib(peak - before), slowest, median, failed, loop.first, loop.second, flood_seconds, last_loop_percent,
             kLastSeconds, connections, opened, refused, calmed);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["target_mib"] = 64;
  state.counters["page_slowest_ms"] = slowest;
  state.counters["page_median_ms"] = median;
  state.counters["page_failed"] = failed;
  state.counters["target_slowest_ms"] = 2000;
  state.counters["loop_cpu_percent"] = flood_seconds > 0 ? 100.0 * (loop.first + loop.second) / flood_seconds : 0;
  state.counters["loop_cpu_percent_last_15s"] = last_loop_percent;
  state.counters["connections"] = connections;
  state.counters["streams_opened"] = opened;
  state.counters["streams_refused"] = refused;
  state.counters["told_to_calm_down"] = calmed;
  state.SetLabel(label);
}
void BM_RefusedStreamFlood(benchmark::State& state) { refused_stream_flood(state, 64, 1, false); }
BENCHMARK(BM_RefusedStreamFlood)->Iterations(1)->Unit(benchmark::kSecond);

// One address, 24 connections of the flood above that come back whenever one ends, and go on
// sending heads after their GOAWAY until closed: once the address has spent its refusals, what its
// returns cost the loop (its share of a core in the last 15 s), how often it came back (connections)
// and the newcomer's page meanwhile.
void BM_SpentAddressReturns(benchmark::State& state) { refused_stream_flood(state, 1, 24, true); }
BENCHMARK(BM_SpentAddressReturns)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

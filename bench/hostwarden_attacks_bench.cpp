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
// Run from the bench preset, as root or through scripts/userns.sh:
//   build/bench/bench/hostwarden_attacks_bench

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/smaps.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vardel::testing;
using Clock = std::chrono::steady_clock;

void find_build_dir() {
  if (std::getenv("VARDEL_BUILD_DIR") != nullptr) return;
  fs::path self = fs::read_symlink("/proc/self/exe");
  ::setenv("VARDEL_BUILD_DIR", self.parent_path().parent_path().c_str(), 0);
}

// Before any sandbox is made (the sandbox finds its helpers in the build folder).
const bool kBuildDirFound = (find_build_dir(), true);

void raise_nofile() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string h2_client() { return (fs::path(VARDEL_SOURCE_DIR) / "hostwarden/tests/h2_client.py").string(); }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// hostwarden under the descriptor limit systemd gives, in a sandbox of its own.
struct Target {
  Sandbox box;
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path hostapd = box.mount_empty("/etc/hostapd");
  fs::path home = box.mount_empty("/home/rock");
  TempDir work{"hostwarden-attacks"};
  FakeCommands fake;  // a systemctl that takes a second, first on the service's PATH
  std::unique_ptr<RunningProcess> service;

  Target() {
    fake.add("systemctl", {.stdout_text = "Id=ostrand_rigbridge.service\nMemoryCurrent=5000000\nLoadState=loaded\n"
                                          "ActiveState=active\nSubState=running\nExecMainStartTimestampMonotonic=0\n"
                                          "ExecMainExitTimestampMonotonic=0\nExecMainCode=0\nExecMainStatus=0\n",
                           .delay_seconds = 1});
  }

  bool start() {
    fs::create_directories(work.path() / "hwd_assets");
    service = box.start("/usr/bin/prlimit", {.args = {"--nofile=1024:1024", built_program("hostwarden/hostwarden")},
                                             .env = {{"PATH", fake.dir().string() + ":/usr/bin:/bin"}},
                                             .working_directory = work.path()});
    for (int i = 0; i < 200; ++i) {
      if (online(std::chrono::seconds(2)).first) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Target() {
    if (service) {
      service->send_signal(SIGTERM);
      service->wait(std::chrono::seconds(40));
    }
  }

  // GET /api/online: answered "true", and how long it took.
  std::pair<bool, double> online(std::chrono::seconds limit) {
    const auto start = Clock::now();
    auto result = box.run("/usr/bin/curl", {.args = {"-s", "--max-time", std::to_string(limit.count()),
                                                     "http://127.0.0.1:2470/api/online"}},
                          limit + std::chrono::seconds(10));
    return {result.stdout_text == "true", std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  }

  long rss_kib() const { return vardel::bench::smaps_rollup(std::to_string(service->pid())).rss_kib; }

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
  Target target;
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  double serving = 0;
  for (auto _ : state) {
    target.box.run("/usr/bin/python3",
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
  Target target;
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  const long before = target.rss_kib();
  long peak = before;
  long after = before;
  std::string answered;
  for (auto _ : state) {
    PeakRss watch(target, std::chrono::milliseconds(20));
    auto result = target.box.run("/usr/bin/python3", {.args = {h2_client(), "refused", "2470", "/api/wifi", "5", "10",
                                                               "40"}},
                                 std::chrono::seconds(600));
    peak = watch.stop();
    answered = result.stdout_text;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the clients are gone; memory goes back
    after = target.rss_kib();
  }
  if (answered != "answered=50 statuses=415\n") state.SkipWithError(("the streams were not answered: " + answered).c_str());
  state.counters["rss_before_mib"] = mib(before);
  state.counters["rss_growth_peak_mib"] = mib(peak - before);
  state.counters["rss_growth_after_mib"] = mib(after - before);
  state.counters["target_mib"] = 64;
  state.counters["still_serving"] = target.online(std::chrono::seconds(5)).first ? 1 : 0;
}
BENCHMARK(BM_RefusedHttp2Bodies)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MultiplexedStats(benchmark::State& state) {
  Target target;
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
    auto load = target.box.run("/usr/bin/h2load", {.args = {"-n", "3000", "-c", "10", "-m", "100", "-T", "120",
                                                            "http://127.0.0.1:2470/api/stats"}},
                               std::chrono::seconds(900));
    done = true;
    asker.join();
    std::smatch m;
    static const std::regex codes(R"(status codes: (\d+) 2xx)");
    if (std::regex_search(load.stdout_text, m, codes)) share = std::stod(m[1]) / 3000.0 * 100.0;
    else state.SkipWithError(("h2load gave no result: " + load.stdout_text + load.stderr_text).c_str());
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
  Target target;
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
  Target target;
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
  Target target;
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
  Target target;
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
  Target target;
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
  Target target;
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
  Target target;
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
  Target target;
  target.fake.add_script("systemctl", "sleep 30\n");
  if (!target.start()) return state.SkipWithError("hostwarden did not come up");
  std::string sent;
  for (auto _ : state) sent = target.h2({"reset-window", "/api/services", "/api/wifi"}).stdout_text;
  state.counters["new_body_bytes_through"] = sent.size() > 5 ? std::stod(sent.substr(5)) : 0;
  state.counters["target_bytes"] = 262144;
}
BENCHMARK(BM_Http2ResetStreamWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

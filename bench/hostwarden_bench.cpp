// The built hostwarden under load: wrk (16 keep-alive connections on one thread, 5 s) on GET
// /api/online at the default log level (info), both inside one testing::Sandbox (port 2470 inside).
// Targets: at least 10,000 requests/s and a 99th percentile of at most 5 ms on 2 cores, so run it
// pinned to two cores (the service and wrk inherit the affinity):
//   taskset -c 2,3 build/release/bench/hostwarden_bench
// It needs the namespaces of testing::Sandbox: run it as root or through scripts/userns.sh.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "bench/build_dir.hpp"
#include "hostwarden/tests/in_process_service.hpp"
#include "testing/process_runner.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vardel::testing;

// "Latency   1.23ms" / "99%  850.00us" as milliseconds.
double to_ms(const std::string& number, const std::string& unit) {
  double value = std::stod(number);
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  return value;
}

// Whether the service in `box` answers GET /api/online within 10 s.
bool came_up(Sandbox& box) {
  for (int i = 0; i < 200; ++i) {
    if (box.run("/usr/bin/curl", {.args = {"-s", "--max-time", "2", "http://127.0.0.1:2470/api/online"}}).stdout_text ==
        "true") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BM_OnlineUnderWrk(benchmark::State& state) {
  vardel::bench::build_dir();
  Sandbox box;
  box.mount_empty("/var/log/ostrand");
  box.mount_empty("/etc/hostapd");
  TempDir work("hostwarden-bench");
  fs::create_directories(work.path() / "hwd_assets");
  auto service = box.start(built_program("hostwarden/hostwarden"), {.working_directory = work.path()});
  if (!came_up(box)) {
    state.SkipWithError("hostwarden did not come up");
    return;
  }
  double requests_per_second = 0;
  double p99_ms = 0;
  for (auto _ : state) {
    auto result =
        box.run("/usr/bin/wrk", {.args = {"-t1", "-c16", "-d5s", "--latency", "http://127.0.0.1:2470/api/online"}},
                std::chrono::seconds(60));
    std::smatch m;
    static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
    static const std::regex p99(R"(99%\s+([0-9.]+)(us|ms|s))");
    if (std::regex_search(result.stdout_text, m, rps)) requests_per_second = std::stod(m[1]);
    if (std::regex_search(result.stdout_text, m, p99)) p99_ms = to_ms(m[1], m[2]);
    if (requests_per_second == 0)
      state.SkipWithError(("wrk gave no result: " + result.stdout_text + result.stderr_text).c_str());
  }
  state.counters["requests_per_s"] = requests_per_second;
  state.counters["p99_ms"] = p99_ms;
  service->send_signal(SIGTERM);
  service->wait(std::chrono::seconds(40));
}
BENCHMARK(BM_OnlineUnderWrk)->Iterations(1)->Unit(benchmark::kSecond);

// ---- a 100 MiB upload over HTTP/1.1 and over HTTP/2 ------------------------------------------------

// The service's processor time so far (user and system), in seconds.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// System calls of `pid` while `work` runs, counted by perf (nullopt without it): all of them,
// epoll_wait's, and recvfrom's (the sockets' reads: a count no clock sways).
struct SyscallCounts {
  double all = -1;
  double epoll = -1;
  double reads = -1;
};
template <class Work>
std::optional<SyscallCounts> count_syscalls(pid_t pid, const fs::path& out, Work work) {
  if (!fs::exists("/usr/bin/perf")) {
    work();
    return std::nullopt;
  }
  const pid_t perf = ::fork();
  if (perf == 0) {
    const std::string target = std::to_string(pid);
    ::execl("/usr/bin/perf", "perf", "stat", "-x,", "-e",
            "raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvfrom", "-p", target.c_str(),
            "-o", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // perf attached
  work();
  ::kill(perf, SIGINT);
  int status = 0;
  ::waitpid(perf, &status, 0);
  std::ifstream counts(out);
  SyscallCounts found;
  for (std::string line; std::getline(counts, line);) {
    const double value = std::atof(line.c_str());
    if (line.find(",raw_syscalls:sys_enter,") != std::string::npos) found.all = value;
    if (line.find(",syscalls:sys_enter_epoll_wait,") != std::string::npos) found.epoll = value;
    if (line.find(",syscalls:sys_enter_recvfrom,") != std::string::npos) found.reads = value;
  }
  if (found.all < 0) return std::nullopt;
  return found;
}

// POST /api/update/upload of a 100 MiB multipart body over loopback, the protocol 1 (HTTP/1.1) or
// 2 (HTTP/2, prior knowledge), or 3 (HTTP/2 beside one idle event stream, so the upload's connection
// is not alone on the server): the service's processor time, system calls and reads for it. HTTP/2 used
// to cost about 2.5 times HTTP/1.1's processor time and three times its system calls (its reads
// bounded to 16 KiB a turn, fairness that a connection carrying a body alone does not need).
void BM_Upload100MiB(benchmark::State& state) {
  vardel::bench::build_dir();
  const bool http2 = state.range(0) >= 2;
  const bool beside_idle = state.range(0) == 3;
  Sandbox box;
  box.mount_empty("/var/log/ostrand");
  box.mount_empty("/etc/hostapd");
  TempDir work("hostwarden-bench-upload");
  TempDir home("hostwarden-bench-home");
  TempDir tmp("hostwarden-bench-tmp");
  fs::create_directories(work.path() / "hwd_assets");
  const fs::path installed = home.path() / "vardel_A";
  fs::create_directories(installed);
  const std::string script = "#!/bin/bash\nexit 0\n";
  const std::string hash = vardel::testing::members_tree_hash(
      {vardel::testing::file("update_start.sh", script), vardel::testing::file("update_stop.sh", script)}, "cart");
  write_file(installed / "info.json", R"({"version":"1.0.0","product":"cart","hash":")" + hash + "\"}");
  write_file(installed / "update_start.sh", script);
  write_file(installed / "update_stop.sh", script);
  fs::create_symlink(installed, home.path() / "vardel_link");
  // The body: 100 MiB that are no archive (the upload is refused once it has all been written).
  const fs::path body = work.path() / "body.bin";
  { std::ofstream(body).close(); }
  fs::resize_file(body, 100 * 1024 * 1024);
  auto service = box.start(built_program("hostwarden/hostwarden"),
                           {.env = {{"ostrand_home", home.path().string()}, {"TMPDIR", tmp.path().string()}},
                            .working_directory = work.path()});
  if (!came_up(box)) {
    state.SkipWithError("hostwarden did not come up");
    return;
  }
  std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "300"};
  if (http2) args.push_back("--http2-prior-knowledge");
  args.insert(args.end(), {"-F", "file=@" + body.string(), "http://127.0.0.1:2470/api/update/upload"});
  double cpu = 0;
  double all_calls = 0;
  double epoll_calls = 0;
  double reads = 0;
  decltype(service) idle;
  if (beside_idle) {
    idle = box.start("/usr/bin/curl", {.args = {"-s", "-o", "/dev/null", "--http2-prior-knowledge", "--max-time", "320",
                                                "http://127.0.0.1:2470/api/update/status/stream"}});
    std::this_thread::sleep_for(std::chrono::seconds(1));  // its stream open
  }
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds(service->pid());
    std::string status;
    auto calls = count_syscalls(service->pid(), work.path() / "perf.txt", [&] {
      status = box.run("/usr/bin/curl", {.args = args}, std::chrono::seconds(320)).stdout_text;
    });
    cpu = process_cpu_seconds(service->pid()) - cpu_before;
    // Written whole, then refused for what it holds (not an archive).
    if (status != "422" && status != "500") state.SkipWithError(("the upload was answered " + status).c_str());
    if (calls) {
      all_calls = calls->all;
      epoll_calls = calls->epoll;
      reads = calls->reads;
    }
  }
  state.counters["server_cpu_s"] = cpu;
  state.counters["syscalls"] = all_calls;
  state.counters["epoll_waits"] = epoll_calls;
  state.counters["reads"] = reads;
  if (idle) idle->send_signal(SIGTERM);
  service->send_signal(SIGTERM);
  service->wait(std::chrono::seconds(40));
}
BENCHMARK(BM_Upload100MiB)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- event streams: memory per stream and under stalled clients ---------------------------------------

std::size_t heap_in_use() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Enough descriptors for both ends of every stream in this process.
void raise_nofile() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A blocking socket connected to the service on loopback, from 127.1.0.`from` when `from` is not 0
// and with a receive buffer of that size when `receive_buffer` is not 0; -1 on failure.
int connect_loopback(std::uint16_t port, int from, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (from != 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<std::uint32_t>(from));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads until `done` says the answer came; the socket, or -1 (closed) on failure.
template <typename Done>
int ask_and_read(int fd, const std::string& request, Done done) {
  if (fd < 0) return -1;
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buffer[4096];
  while (!done(got)) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return fd;
}

// A client of the update stream that read the stream's first event ("retry: 1000" and the current
// text) and then reads no more. Blocking socket; -1 on failure.
int open_stream(std::uint16_t port, int receive_buffer) {
  return ask_and_read(connect_loopback(port, 0, receive_buffer),
                      "GET /api/update/status/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", [](const std::string& got) {
                        return got.find("\n\n") != std::string::npos && got.find("retry: 1000") != std::string::npos;
                      });
}

// An HTTP/2 client from 127.1.0.`from` that asked GET /api/online once and read the answer, then
// holds its connection idle. Blocking socket; -1 on failure.
int open_idle_http2(std::uint16_t port, int from) {
  // Preface, empty SETTINGS, SETTINGS ACK, HEADERS (GET http /api/online, END_STREAM|END_HEADERS).
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  hello += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  hello += std::string("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9);
  const std::string block = std::string("\x82\x86\x04\x0b/api/online\x01\x09", 17) + "127.0.0.1";
  hello += std::string("\x00\x00", 2) + static_cast<char>(block.size()) + std::string("\x01\x05\x00\x00\x00\x01", 6);
  hello += block;
  return ask_and_read(connect_loopback(port, from, 0), hello,
                      [](const std::string& got) { return got.find("true") != std::string::npos; });
}

// The service's heap growth per client, over `count` clients that `open(port, i)` each opens and
// leaves as it is; 0 (and the benchmark skipped) when one could not be opened.
template <typename Open>
double heap_per_client(benchmark::State& state, int count, Open open) {
  vardel::hostwarden::testing::InProcessService service;
  service.start();
  const std::size_t before = service.on_loop([] { return heap_in_use(); });
  std::vector<int> clients;
  for (int i = 0; i < count; ++i) {
    int fd = open(service.port(), i);
    if (fd < 0) {
      state.SkipWithError("a client could not connect");
      break;
    }
    clients.push_back(fd);
  }
  const std::size_t after = service.on_loop([] { return heap_in_use(); });
  for (int fd : clients) ::close(fd);
  service.stop();
  if (static_cast<int>(clients.size()) < count) return 0;
  return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

// Heap per open stream: 1,000 streams, each past its first event. Target: at most 16 KiB each.
void BM_HeapPerOpenStream(benchmark::State& state) {
  raise_nofile();
  double per_stream = 0;
  for (auto _ : state) {
    per_stream = heap_per_client(state, 1000, [](std::uint16_t port, int) { return open_stream(port, 0); });
  }
  state.counters["heap_bytes_per_stream"] = per_stream;
  state.counters["target_bytes"] = 16 * 1024;
}
BENCHMARK(BM_HeapPerOpenStream)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap per idle HTTP/2 connection: 370 connections, each after one request. What an idle connection
// holds is what a crowd of them costs (the read buffers, nghttp2's session, the streams it keeps).
void BM_HeapPerIdleHttp2Connection(benchmark::State& state) {
  raise_nofile();
  double per_connection = 0;
  for (auto _ : state) {
    // (within an address's share of connections)
    per_connection =
        heap_per_client(state, 370, [](std::uint16_t port, int i) { return open_idle_http2(port, 1 + i / 100); });
  }
  state.counters["heap_bytes_per_connection"] = per_connection;
}
BENCHMARK(BM_HeapPerIdleHttp2Connection)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sends `count` texts of 4 KiB with a loop turn after each, noting the heap's highest use.
boost::asio::awaitable<void> send_watching_heap(vardel::hostwarden::ChannelData channel, int count,
                                                std::size_t* peak_seen) {
  for (int i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + " ";
    text.resize(4096, 'x');
    auto sending = channel.send_yield(std::move(text));
    co_await std::move(sending);
    if (i % 100 == 0) *peak_seen = std::max(*peak_seen, heap_in_use());
  }
}

// 100 streams whose clients stopped reading while 10,000 texts of 4 KiB are sent: the heap grows
// by what the streams hold (the event each is writing), never by a backlog. Target: at most
// 100 x 16 KiB.
void BM_StalledStreamsWhileSending(benchmark::State& state) {
  raise_nofile();
  constexpr int kStreams = 100;
  constexpr int kTexts = 10000;
  double growth = 0;
  double peak_growth = 0;
  for (auto _ : state) {
    vardel::hostwarden::testing::InProcessService service;
    service.start();
    std::vector<int> clients;
    for (int i = 0; i < kStreams; ++i) clients.push_back(open_stream(service.port(), 4096));
    const std::size_t before = service.on_loop([] { return heap_in_use(); });
    std::size_t peak = before;
    std::promise<void> done;
    service.on_loop([&] {
      boost::asio::co_spawn(service.io(), send_watching_heap(service.service().update_channel(), kTexts, &peak),
                            [&done](std::exception_ptr) { done.set_value(); });
    });
    done.get_future().wait();
    const std::size_t after = service.on_loop([] { return heap_in_use(); });
    growth = static_cast<double>(after) - static_cast<double>(before);
    peak_growth = static_cast<double>(peak) - static_cast<double>(before);
    for (int fd : clients) ::close(fd);
    service.stop();
  }
  state.counters["heap_growth_bytes"] = growth;
  state.counters["peak_heap_growth_bytes"] = peak_growth;
  state.counters["target_bytes"] = kStreams * 16 * 1024;
}
BENCHMARK(BM_StalledStreamsWhileSending)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

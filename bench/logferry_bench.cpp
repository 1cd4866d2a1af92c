// logferry: a 256 MiB log uploaded to a loopback peer that counts and discards (throughput, and the
// growth of this process's RSS during the upload: the file is streamed, never held), and one pass
// over 1,000 queued small files (check 204, upload 201 each).
//
// Targets: upload at least 200 MB/s with RSS growing by under 4 MiB; at least 500 files/s a pass.
// Run from the build tree: build/release/bench/logferry_bench

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api_client/brenic.hpp"
#include "logferry/brenic_upload.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/temp_dir.hpp"

namespace asio = boost::asio;
using namespace vardel;

namespace {

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs the task on the loop until the loop has nothing left to do.
template <class T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, store_into(std::move(task), &out), asio::detached);
  io.restart();
  io.run();
  return out;
}

long self_kib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// An HTTP/1.1 peer that reads chunked request bodies into a fixed buffer, counts their bytes and
// answers 201 to each request; one connection at a time, keep-alive.
class CountingPeer {
 public:
  CountingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t body_bytes() const { return body_bytes_.load(); }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connection(fd);
      ::close(fd);
    }
  }
  void connection(int fd) {
    static constexpr char kEnd[] = "\r\n0\r\n\r\n";
    static constexpr char kAnswer[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
    std::string head;
    std::string tail;
    bool in_body = false;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) return;
      std::string_view data(buffer.data(), static_cast<std::size_t>(n));
      if (!in_body) {
        head.append(data);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        data = std::string_view(head).substr(end + 4);
        in_body = true;
        tail.clear();
      }
      body_bytes_ += data.size();
      tail.append(data.substr(data.size() > 7 ? data.size() - 7 : 0));
      if (tail.size() > 7) tail.erase(0, tail.size() - 7);
      if (tail == kEnd) {
        if (::write(fd, kAnswer, sizeof kAnswer - 1) < 0) return;
        in_body = false;
        head.clear();
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> body_bytes_{0};
};

void BM_Upload256MiB(benchmark::State& state) {
  constexpr std::size_t kSize = 256u << 20;
  vardel::testing::TempDir dir;
  const auto path = dir / "main.log.1.gz";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < kSize / block.size(); ++i) out << block;
  }
  CountingPeer peer;
  asio::io_context io{1};
  const api_client::BrenicClient client(peer.url());
  // One small upload first, so the connection pool and curl's buffers exist before measuring.
  vardel::testing::write_file(dir / "warm.gz", "w");
  (void)run(io, client.upload("tok", dir / "warm.gz", "Vardel", "S", "T", "korvalin"));
  long growth = 0;
  for (auto _ : state) {
    const long before = self_kib("VmRSS");
    auto done = run(io, client.upload("tok", path, "Vardel", "S", "T", "korvalin"));
    if (!done || !*done || (*done)->status != 201) state.SkipWithError("upload failed");
    growth = std::max(growth, self_kib("VmRSS") - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_Upload256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pass1000Files(benchmark::State& state) {
  constexpr int kFiles = 1000;
  vardel::testing::TempDir dir;
  vardel::testing::FakeHttpPeer service;
  service.route("GET", "/api/upload/status", vardel::testing::ScriptedReply::with(204));
  service.route("POST", "/api/upload/device", vardel::testing::ScriptedReply::with(201));
  for (int i = 0; i < kFiles; ++i)
    vardel::testing::write_file(dir / ("main-" + std::to_string(i) + ".log.gz"), "small log");
  asio::io_context io{1};
  logferry::Uploader uploader(api_client::BrenicClient(service.url()), "tok");
  uploader.filters = {"main"};
  uploader.serial = "S";
  uploader.tag = "T";
  for (auto _ : state) {
    state.PauseTiming();
    (void)uploader.list_folder(dir.path());
    state.ResumeTiming();
    auto done = run(io, uploader.pass());
    if (!done || !*done || !uploader.queue().empty()) state.SkipWithError("pass failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Pass1000Files)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

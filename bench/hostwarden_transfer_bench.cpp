// Update transfers in one process: a download over loopback with the rate limit at 0 (target: at
// least 100 MB/s), and the heap growth of a 150 MB upload and a 150 MB download (target: under
// 1 MiB each). The download server is a plain socket thread sending from an mmap'd region, so only
// the service's own allocations are counted.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "hostwarden/hostwarden.hpp"
#include "testing/heap_peak.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = vardel::testing;
using namespace vardel::hostwarden;

constexpr std::size_t kSize = 150'000'000;

// A valid update archive padded with zero bytes to kSize (the xz decoder stops at its stream end).
struct Payload {
  // Declared before bytes, so it is set by the time the constructor passes it to mmap.
  std::size_t size = kSize;
  char* bytes = nullptr;
  Payload() {
    // Anonymous pages start as zeros, so the padding after the archive needs no write of its own.
    bytes = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::string archive = t::xz_compress(t::make_tar(t::update_members({})));
    std::memcpy(bytes, archive.data(), archive.size());
  }
};

// Built on the first call and kept until the process ends. The server thread calls this as well as
// the upload benchmark, and C++ runs the initialiser of a local static once even when threads race
// to it.
Payload& payload() {
  static Payload p;
  return p;
}

// Serves every connection with the payload.
class Server {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for url().
  // The thread starts last, when the socket is already listening; a client that connects before
  // the first accept waits in the backlog.
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t len = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes a thread blocked in accept, which then returns a negative value
  // and ends serve(); without that the join could wait forever. If an answer is being sent, the
  // join waits until it is complete or the client hangs up.
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/u.tar.xz"; }

 private:
  // Handles one connection at a time and closes it after one answer, as the "Connection: close"
  // header announces.
  void serve() {
    char head[256];
    const int head_size =
        std::snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", kSize);
    while (!stop_) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buffer[4096];
      // The last four bytes received, kept across recv calls so that a terminator split between
      // two reads is still found: with "\r\n" ending one read and "\r\n" opening the next, the
      // window slides to "\r\n\r\n" on the second byte.
      char tail[4] = {};
      while (true) {  // read until the end of the request head
        ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        bool end = false;
        for (ssize_t i = 0; i < got; ++i) {
          std::memmove(tail, tail + 1, 3);
          tail[3] = buffer[i];
          if (std::memcmp(tail, "\r\n\r\n", 4) == 0) end = true;
        }
        if (end) break;
      }
      ::send(conn, head, static_cast<std::size_t>(head_size), MSG_NOSIGNAL);
      // send may take less than it is offered, so the offset advances by what was taken. With at
      // most 1 MiB a call, the payload needs 144 calls or more. MSG_NOSIGNAL turns a client that
      // has gone into an error return, where SIGPIPE would end the process.
      std::size_t sent = 0;
      while (sent < kSize) {
        ssize_t put = ::send(conn, payload().bytes + sent, std::min<std::size_t>(kSize - sent, 1 << 20), MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      ::close(conn);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The body as a connection gives it: 64 KiB pieces.
class PieceBody final : public BodyReader {
 public:
  // Keeps a reference, not a copy, so the text must outlive the reader.
  explicit PieceBody(const std::string& text) : text_(text) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    // An optional without a value marks the end of the body, and further calls repeat it.
    if (at_ >= text_.size()) co_return std::optional<std::string>();
    // The last piece is whatever remains: the upload body of 150,000,075 bytes gives 2288 full
    // pieces and one of 53,707.
    std::size_t n = std::min<std::size_t>(65536, text_.size() - at_);
    std::string piece = text_.substr(at_, n);
    at_ += n;
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

struct Board {
  // Declared first and so destroyed last: the directory outlives the service that works in it.
  t::TempDir root{"hostwarden-transfer-bench"};
  boost::asio::io_context io;
  std::unique_ptr<Service> service;
  std::string old_tmpdir;
  ~Board() {
    // Empty stands for "was not set", so the variable is removed again.
    if (old_tmpdir.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
  }
  Board() {
    fs::create_directories(root / "home/vardel_A");
    fs::create_directories(root / "tmp");
    t::write_file(root / "home/vardel_A/info.json", R"({"version":"1.0.0","product":"cart","hash":"x"})");
    fs::create_symlink(root / "home/vardel_A", root / "home/vardel_link");
    // Copied into a string before the setenv below, which may invalidate the pointer from getenv.
    // TMPDIR is changed before the service is built, so the service finds the board's own
    // directory whenever it looks.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    Configuration configuration;
    configuration.ostrand_home = root / "home";
    configuration.ota_download_bytes_per_sec = 0;
    service = std::make_unique<Service>(configuration);
  }
  // Blocks until the handler's coroutine has finished, with 120 s as the limit passed to the
  // runner.
  Response call(const Handler& handler, std::string content_type, std::shared_ptr<BodyReader> body) {
    Request request;
    request.head.method = "POST";
    request.head.headers.set("content-type", std::move(content_type));
    request.body = std::move(body);
    auto response = t::run_to_completion(handler(std::move(request)), std::chrono::seconds(120));
    return response;
  }
};

void BM_Download150MB(benchmark::State& state) {
  Server server;
  Board board;
  std::size_t heap = 0;
  for (auto _ : state) {
    // Clears what an earlier iteration left; a file that is not there is no error.
    fs::remove(board.root / "tmp/vardel_update.src");
    t::HeapPeak peak;
    Response answer = board.call(board.service->handlers.update_download, "application/json",
                                 body_from_text(R"({"url":")" + server.url() + R"(","version":"2.0.0"})"));
    // The worst iteration is reported, not the average.
    heap = std::max(heap, peak.peak_bytes());
    if (answer.status != 200) state.SkipWithError(answer.body.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["heap_peak_KiB"] = static_cast<double>(heap) / 1024.0;
}
// Wall-clock time sets the rate, since CPU time would leave out the waits on the socket.
BENCHMARK(BM_Download150MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Upload150MB(benchmark::State& state) {
  Board board;
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u\"\r\n\r\n";
  body.append(payload().bytes, kSize);
  body += "\r\n--B--\r\n";
  std::size_t heap = 0;
  for (auto _ : state) {
    // A reader only moves forward, so each iteration needs a new one. It is made before HeapPeak,
    // like the body above, so that neither is allocated during the measurement.
    auto reader = std::make_shared<PieceBody>(body);
    t::HeapPeak peak;
    Response answer = board.call(board.service->handlers.update_upload, "multipart/form-data; boundary=B", reader);
    heap = std::max(heap, peak.peak_bytes());
    if (answer.status != 200) state.SkipWithError(answer.body.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["heap_peak_KiB"] = static_cast<double>(heap) / 1024.0;
}
BENCHMARK(BM_Upload150MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

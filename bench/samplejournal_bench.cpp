// samplejournal: recorded pairs per second end to end, from SETs on another Redis connection to
// lines in the group files of the five groups without a rate limit (51 names), through the
// string-keyed store's watchers, the serving loop and the ten writer threads.
//
// Target: at least 5,000 pairs/s.
// Run from the build tree: build/release/bench/samplejournal_bench

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tasks/task_group.hpp"
#include "parameter_store/string_parameter_store.hpp"
#include "samplejournal/groups.hpp"
#include "samplejournal/loggers.hpp"
#include "testing/redis_server.hpp"
#include "testing/temp_dir.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel;

namespace {

// Runs on the benchmark's io thread and is spawned detached, so an early return here reports
// nothing by itself; it shows up as the first wait_for running out after 30 s.
asio::awaitable<void> recorder(std::string redis_url, std::filesystem::path folder) {
  auto store = co_await parameter_store::StringParameterStore::from_url(redis_url);
  if (!store) co_return;
  auto data = co_await store->start_watching();
  if (!data) co_return;
  // The store, its clone and the group live in this coroutine's frame, which stays suspended in
  // group.wait() while both tasks run.
  const parameter_store::StringParameterStore loop_store = store->clone();
  async::TaskGroup group(co_await asio::this_coro::executor);
  group.spawn(loop_store.run_watchers(std::move(*data)), "run_watchers");
  group.spawn(samplejournal::vardel_logger(folder, *store), "vardel_logger");
  co_await group.wait();
}

// Counts the lines of a growing file, reading only what was added.
class LineCounter {
 public:
  explicit LineCounter(std::filesystem::path path) : path_(std::move(path)) {}
  // Opens the file anew on each call, so one that does not exist yet counts as 0 lines and is
  // picked up once it appears. A line read half-written is counted later, when its newline
  // arrives.
  std::size_t count() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    char buffer[65536];
    // The last, short read fails but still delivers bytes, hence the gcount test: 70,000 new bytes
    // come as 65,536, then 4,464, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      const auto n = static_cast<std::size_t>(in.gcount());
      for (std::size_t i = 0; i < n; ++i) lines_ += buffer[i] == '\n';
      offset_ += n;
    }
    return lines_;
  }

 private:
  std::filesystem::path path_;
  std::size_t offset_ = 0;
  std::size_t lines_ = 0;
};

// A plain RESP connection that sends a pipelined batch and reads one reply line per command.
class Writer {
 public:
  explicit Writer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Writer() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Blocks until the server has answered every SET, each answer being one line such as +OK. If the
  // connection ends early it just returns, and the shortfall shows up in wait_for.
  void set_all(const std::vector<std::string>& keys, const std::string& value) {
    std::string batch;
    for (const auto& key : keys) {
      batch += "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$" +
               std::to_string(value.size()) + "\r\n" + value + "\r\n";
    }
    (void)::write(fd_, batch.data(), batch.size());
    std::size_t replies = 0;
    char buffer[4096];
    while (replies < keys.size()) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) replies += buffer[i] == '\n';
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

void BM_RecordedPairs(benchmark::State& state) {
  testing::RedisServer redis;
  testing::TempDir folder;
  asio::io_context io{1};
  // Keeps io.run() going even if the recorder returns early.
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(io, recorder(redis.url(), folder.path()), asio::detached);
  std::thread loop([&io] { io.run(); });

  std::vector<std::string> keys;
  std::vector<LineCounter> files;
  for (const auto& row : samplejournal::GROUPS) {
    // The totals below expect one line per name and round, which a group with a minimum interval
    // would not deliver.
    if (row.min_interval || row.names.empty()) continue;
    keys.insert(keys.end(), row.names.begin(), row.names.end());
    files.emplace_back(folder.path() / row.file);
  }
  auto total = [&files] {
    std::size_t n = 0;
    for (auto& f : files) n += f.count();
    return n;
  };
  // The 30 s limit starts afresh with each call, so it bounds one round, not the run.
  auto wait_for = [&total](std::size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (total() < lines) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  Writer writer(redis.port());
  // Each name gives one line before any SET, so 51 names start at 51 lines and the first round
  // waits for 102. An error skips the loop but not the teardown, since the thread must still be
  // joined.
  if (!writer.ok() || !wait_for(keys.size())) state.SkipWithError("recorder did not start");
  std::size_t expected = keys.size();
  int round = 0;
  for (auto _ : state) {
    // The round number makes every value differ from the one before.
    writer.set_all(keys, "\"r" + std::to_string(++round) + "\"");
    expected += keys.size();
    if (!wait_for(expected)) {
      state.SkipWithError("lines missing");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
  guard.reset();
  // The recorder's tasks are still waiting for work, so releasing the guard alone would not end
  // run(); the join must come before io is destroyed.
  io.stop();
  loop.join();
}
// The fixed count avoids trial runs, each of which would start its own Redis server. Real time is
// what matters, as the work happens on other threads.
BENCHMARK(BM_RecordedPairs)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

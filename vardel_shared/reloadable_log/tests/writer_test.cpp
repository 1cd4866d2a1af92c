// labels: unit logging
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "reloadable_log/writer.hpp"
#include "errors/stop.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace writer_test {

using namespace vardel::reloadable_log;
using vardel::testing::read_file;
using vardel::testing::TempDir;

namespace {

// A sink that records what it gets and can be held shut, as a disk or pipe that stops taking data.
class GateSink : public LineSink {
 public:
  // The test and the writer thread share this under mu. The one condition variable serves both
  // directions: the sink tells that it has arrived, and the test tells that the gate is open.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    bool blocked = false;  // a write is waiting at the gate
    std::string data;
    std::vector<std::error_code> fail_with;  // errors returned by the next writes
  };
  explicit GateSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::error_code write(std::string_view bytes) override {
    std::unique_lock lock(s_->mu);
    s_->blocked = true;
    s_->cv.notify_all();
    // Waiting releases mu, which lets the test see blocked and open the gate. With the gate
    // already open the lock is kept throughout, so blocked is not seen as true.
    s_->cv.wait(lock, [&] { return s_->open; });
    s_->blocked = false;
    // Failures are used up in order, one for each write, and the bytes of a failed write are not
    // recorded.
    if (!s_->fail_with.empty()) {
      auto ec = s_->fail_with.front();
      s_->fail_with.erase(s_->fail_with.begin());
      return ec;
    }
    s_->data.append(bytes);
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(LineQueue, RefusesPastItsBoundAndKeepsOrder) {
  LineQueue q(3);
  EXPECT_TRUE(q.push("a"));
  EXPECT_TRUE(q.push("b"));
  EXPECT_TRUE(q.push("c"));
  EXPECT_FALSE(q.push("d"));
  // The refused push must take back its own increment of the size, or the queue would lose a place
  // with each refusal.
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.pop(), "a");
  // One pop frees one place, so "e" fits and comes out behind "b" and "c".
  EXPECT_TRUE(q.push("e"));
  EXPECT_EQ(q.pop(), "b");
  EXPECT_EQ(q.pop(), "c");
  EXPECT_EQ(q.pop(), "e");
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(LineQueue, UnboundedTakesEverything) {
  LineQueue q(kUnboundedQueue);
  for (int i = 0; i < 200'000; ++i) ASSERT_TRUE(q.push(std::to_string(i)));
  for (int i = 0; i < 200'000; ++i) ASSERT_EQ(q.pop(), std::to_string(i));
}

TEST(Writer, FullQueueDropsNewLinesWithoutWaitingAndWritesTheRestInOrder) {
  auto shared = std::make_shared<GateSink::Shared>();
  shared->open = false;
  auto writer = Writer::start("test", std::make_unique<GateSink>(shared), {.capacity = 100, .batch = false});
  ASSERT_TRUE(writer.has_value());
  // The first line reaches the sink and is held there; the queue then takes exactly its capacity.
  ASSERT_TRUE((*writer)->push("0\n"));
  {
    std::unique_lock lock(shared->mu);
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared->blocked; }));
  }
  int accepted = 1;
  for (int i = 1; i < 1000; ++i) accepted += (*writer)->push(std::to_string(i) + "\n") ? 1 : 0;
  EXPECT_EQ(accepted, 101);
  EXPECT_EQ((*writer)->dropped(), 899u);
  {
    std::lock_guard lock(shared->mu);
    // The gate must open before the flush, which has no deadline and would wait forever on a held
    // line.
    shared->open = true;
  }
  shared->cv.notify_all();
  (*writer)->flush();
  std::string expected;
  // The oldest lines survive: 0 to 100 are written, and what came after them was refused.
  for (int i = 0; i <= 100; ++i) expected += std::to_string(i) + "\n";
  std::lock_guard lock(shared->mu);
  EXPECT_EQ(shared->data, expected);
}

TEST(Writer, ManyThreadsKeepTheirOwnOrder) {
  auto shared = std::make_shared<GateSink::Shared>();
  auto writer = Writer::start("test", std::make_unique<GateSink>(shared));
  ASSERT_TRUE(writer.has_value());
  constexpr int kThreads = 4, kLines = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The result of push is not looked at here; a refused line shows up below as a gap in its
      // thread's numbers or in the total.
      for (int i = 0; i < kLines; ++i) (*writer)->push(fmt::format("{} {}\n", t, i));
    });
  }
  // Join the producers before stop(), since a stopping writer refuses further lines.
  for (auto& th : threads) th.join();
  (*writer)->stop();
  std::vector<int> next(kThreads, 0);
  std::lock_guard lock(shared->mu);
  std::size_t pos = 0;
  std::size_t lines = 0;
  while (pos < shared->data.size()) {
    auto nl = shared->data.find('\n', pos);
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(shared->data.c_str() + pos, "%d %d", &t, &i), 2);
    // Lines of different threads may mix freely, but within one thread the numbers must rise by
    // one: after "2 0" the next line of thread 2 is "2 1".
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST(Writer, FailedWritesAreReportedAndTheWriterGoesOn) {
  auto shared = std::make_shared<GateSink::Shared>();
  shared->fail_with = {std::make_error_code(std::errc::no_space_on_device)};
  std::vector<std::error_code> errors;
  std::mutex mu;
  // The callback runs on the writer thread and holds references to errors and mu. Both are
  // declared before the writer, so they outlive it: its destructor joins the thread first.
  auto writer = Writer::start("test", std::make_unique<GateSink>(shared),
                              {.capacity = kUnboundedQueue, .batch = false, .on_error = [&](std::error_code ec) {
                                 std::lock_guard lock(mu);
                                 errors.push_back(ec);
                               }});
  ASSERT_TRUE(writer.has_value());
  (*writer)->push("lost\n");
  (*writer)->push("kept\n");
  (*writer)->flush();
  // A failed line counts as written once its error has been reported, so flush() returns and the
  // callback has already run.
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], std::make_error_code(std::errc::no_space_on_device));
  std::lock_guard lock2(shared->mu);
  EXPECT_EQ(shared->data, "kept\n");
}

TEST(Writer, StoppedWriterDropsAndStopWritesWhatWasQueued) {
  auto shared = std::make_shared<GateSink::Shared>();
  auto writer = Writer::start("test", std::make_unique<GateSink>(shared));
  ASSERT_TRUE(writer.has_value());
  for (int i = 0; i < 1000; ++i) (*writer)->push("x\n");
  { WriterGuard guard(*writer); }  // dropping the guard flushes and ends the thread
  // Read without the lock: the guard's stop() has joined the writer thread.
  EXPECT_EQ(count_lines(shared->data), 1000u);
  // The guard held only a second reference, so the writer object still exists and can refuse the
  // line.
  EXPECT_FALSE((*writer)->push("late\n"));
}

TEST(LogFile, ReopensThePathOnTheNextWriteAfterSighup) {
  TempDir dir;
  auto path = dir / "main.log";
  auto file = open_log_file(path);
  // write() returns an error_code, so false means success.
  ASSERT_FALSE(file->write("before\n"));
  std::filesystem::rename(path, dir / "main.log.1");
  ASSERT_FALSE(file->write("still the old file\n"));  // no SIGHUP yet: the open file is kept
  ::kill(::getpid(), SIGHUP);
  // The signal handler only raises a counter; this write notices the change and opens the path
  // again, creating the file.
  ASSERT_FALSE(file->write("after\n"));
  EXPECT_EQ(read_file(dir / "main.log.1"), "before\nstill the old file\n");
  EXPECT_EQ(read_file(path), "after\n");
  // The file is created with mode 0666 less the umask, so only the owner's write bit is checked.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);
}

TEST(LogFile, AppendsToAnExistingFile) {
  TempDir dir;
  vardel::testing::write_file(dir / "x.log", "old\n");
  auto file = open_log_file(dir / "x.log");
  // The old text ends in a newline. Had it ended inside a line, this write would put a newline in
  // front.
  ASSERT_FALSE(file->write("new\n"));
  EXPECT_EQ(read_file(dir / "x.log"), "old\nnew\n");
}

TEST(LogFile, FailureToOpenStopsTheProgramWithTheQuotedPath) {
  TempDir dir;
  auto path = dir / "missing" / "main.log";
  try {
    open_log_file(path);
    FAIL() << "no stop";
  } catch (const vardel::shell::Stop& stop) {
    // The path is quoted as a JSON string, and error 2 is ENOENT for the missing directory.
    EXPECT_EQ(std::string(stop.what()),
              "Opening file: \"" + path.string() + "\": No such file or directory (os error 2)");
  }
}

}  // namespace writer_test

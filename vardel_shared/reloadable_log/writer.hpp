#pragma once

// Non-blocking line writers: a queue that any thread feeds without ever waiting, and one thread per
// output that writes the lines out. Also the re-openable log file (re-opened on the next write after
// each SIGHUP, so that an outside rotation can move it away).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace vardel::reloadable_log {

// Lines a log output's queue holds; further lines are dropped until its writer catches up.
inline constexpr std::size_t kWriterQueueLines = 128'000;
// Bytes a writer gathers into one write call.
inline constexpr std::size_t kWriterBatchBytes = 64 * 1024;
// No bound: the data-log writer's queue must not lose records.
inline constexpr std::size_t kUnboundedQueue = 0;

// Multi-producer, single-consumer queue of texts. push never blocks nor spins: one atomic exchange
// (the SPI thread logs through it). An optional bound makes push refuse while the queue is full.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);  // kUnboundedQueue for none
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Copies the text in (one allocation). False (and the text dropped) when the queue is full or
  // allocation fails.
  bool push(std::string_view text) noexcept;
  // Consumer side only: appends the oldest text to out. False when empty (or when a producer is
  // half-way through its push).
  bool pop_into(std::string& out);
  std::optional<std::string> pop();
  std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    std::uint32_t size = 0;
    bool pooled = false;  // a block of the recycling pool (see writer.cpp), else its own allocation
    char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  static Node* make_node(std::string_view text) noexcept;
  static void free_node(Node* node) noexcept;
  std::size_t capacity_;
  std::atomic<std::size_t> size_{0};
  alignas(64) std::atomic<Node*> head_;  // producers
  alignas(64) Node* tail_;               // consumer (a stub whose text is already taken)
};

// Where a writer's bytes go.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes all of bytes (whole lines); an error means they are lost.
  virtual std::error_code write(std::string_view bytes) = 0;
};

// A file descriptor that is not ours to close (standard output).
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::error_code write(std::string_view bytes) override;

 private:
  int fd_;
};

// Process-wide count of SIGHUP deliveries since the first re-openable file was opened.
std::uint64_t sighup_generation() noexcept;
// Installs (again, when something replaced it) the process's SIGHUP hook, which counts deliveries
// and then calls the handler that was installed before it (the runtime's signal set).
std::error_code install_sighup_hook();

// A file opened for appending (created with 0666 before the umask) that closes and opens the same
// path again on its next write after each SIGHUP. A file that ends inside a line when it is opened
// (its last line torn by a power cut or a kill) gets a line end before the first line written.
class LogFile final : public LineSink {
 public:
  static std::expected<std::unique_ptr<LogFile>, std::error_code> open(const std::filesystem::path& path);
  ~LogFile() override;
  std::error_code write(std::string_view bytes) override;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  LogFile(std::filesystem::path path, int fd, std::uint64_t generation);
  std::filesystem::path path_;
  int fd_;
  std::uint64_t generation_;
  bool torn_ = false;  // the file ends inside a line: the next write starts a new one
};

// The re-openable file at path. A failure stops the program with "Opening file: {:?}" (the quoted
// path) and the cause, or "Registering SIGHUP handler for file".
std::unique_ptr<LogFile> open_log_file(const std::filesystem::path& path);

// "\"/var/log/x/main.log\"": a path in quoted debug form.
std::string quoted_path(const std::filesystem::path& path);
// "No such file or directory (os error 2)".
std::string describe_os_error(std::error_code ec);

struct WriterOptions {
  std::size_t capacity = kWriterQueueLines;  // kUnboundedQueue for none
  // Gather lines into writes of up to kWriterBatchBytes; off: one write per line, so that a failed
  // write loses exactly one line.
  bool batch = true;
  // Called on the writer thread for each failed write. Unset: the first failure of a run of
  // failures is reported on standard error with the writer's name.
  std::function<void(std::error_code)> on_error;
};

// One output's writer thread and its queue.
class Writer {
 public:
  static std::expected<std::shared_ptr<Writer>, std::error_code> start(std::string name, std::unique_ptr<LineSink> sink,
                                                                       WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Never blocks: false when the line was dropped (queue full, writer stopped).
  bool push(std::string_view line) noexcept;
  // Waits until every line accepted before the call has been handed to the sink.
  void flush();
  // The same, giving up at `deadline` (a sink that hangs must not hold the caller): whether it got there.
  bool flush_until(std::chrono::steady_clock::time_point deadline);
  // Writes what is queued and ends the thread (idempotent).
  void stop();
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  Writer(std::string name, std::unique_ptr<LineSink> sink, WriterOptions options);
  void run();
  void write_batch(std::string& batch);

  std::string name_;
  std::unique_ptr<LineSink> sink_;
  WriterOptions options_;
  LineQueue queue_;
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  bool failing_ = false;  // writer thread only: an error was reported and no write succeeded since
  std::thread thread_;
};

// Ends its writer (flushing it) when dropped.
class WriterGuard {
 public:
  WriterGuard() = default;
  explicit WriterGuard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard();
  Writer* writer() const noexcept { return writer_.get(); }

 private:
  std::shared_ptr<Writer> writer_;
};

}  // namespace vardel::reloadable_log

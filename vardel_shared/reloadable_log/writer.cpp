#include "reloadable_log/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "reloadable_log/text.hpp"
#include "errors/stop.hpp"

namespace vardel::reloadable_log {

// ---------------------------------------------------------------------------------------------
// LineQueue: Vyukov's intrusive MPSC queue with a stub node, plus a size counter for the bound.

// Nodes are made on the logging threads and freed on the writer threads. Freed by the writer with
// free(), each would take the allocator's lock of the thread that made it, against that thread's own
// next allocation (a futex round per line under load). Short lines therefore use fixed blocks that
// the writers hand back through one lock-free stack; a logging thread takes the whole stack at once
// into a list of its own (exchange, so no ABA), and allocates only when both are empty. The stack
// keeps a bounded number of blocks; beyond that, and for long lines, the heap is used directly.

namespace {

constexpr std::size_t kBlockBytes = 256;
constexpr std::size_t kMaxReturnedBlocks = 512;

struct FreeBlock {
  FreeBlock* next;
};

std::atomic<FreeBlock*> g_returned{nullptr};
std::atomic<std::size_t> g_returned_count{0};

struct BlockCache {
  FreeBlock* head = nullptr;
  ~BlockCache() {
    while (head != nullptr) {
      FreeBlock* next = head->next;
      ::operator delete(head);
      head = next;
    }
  }
};
[[gnu::tls_model("initial-exec")]] thread_local BlockCache t_blocks;

void* take_block() noexcept {
  BlockCache& cache = t_blocks;
  if (cache.head == nullptr) {
    cache.head = g_returned.exchange(nullptr, std::memory_order_acquire);
    if (cache.head != nullptr) {
      std::size_t taken = 0;
      for (FreeBlock* b = cache.head; b != nullptr; b = b->next) ++taken;
      g_returned_count.fetch_sub(taken, std::memory_order_relaxed);
    }
  }
  if (cache.head != nullptr) {
    FreeBlock* block = cache.head;
    cache.head = block->next;
    return block;
  }
  return ::operator new(kBlockBytes, std::nothrow);
}

void give_block(void* raw) noexcept {
  if (g_returned_count.fetch_add(1, std::memory_order_relaxed) >= kMaxReturnedBlocks) {
    g_returned_count.fetch_sub(1, std::memory_order_relaxed);
    ::operator delete(raw);
    return;
  }
  auto* block = static_cast<FreeBlock*>(raw);
  FreeBlock* head = g_returned.load(std::memory_order_relaxed);
  do {
    block->next = head;
  } while (!g_returned.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace

LineQueue::Node* LineQueue::make_node(std::string_view text) noexcept {
  const bool pooled = sizeof(Node) + text.size() <= kBlockBytes;
  void* raw = pooled ? take_block() : ::operator new(sizeof(Node) + text.size(), std::nothrow);
  if (raw == nullptr) return nullptr;
  Node* node = new (raw) Node;
  node->size = static_cast<std::uint32_t>(text.size());
  node->pooled = pooled;
  if (!text.empty()) std::memcpy(node->text(), text.data(), text.size());
  return node;
}

void LineQueue::free_node(Node* node) noexcept {
  const bool pooled = node->pooled;
  node->~Node();
  if (pooled) {
    give_block(node);
  } else {
    ::operator delete(node);
  }
}

LineQueue::LineQueue(std::size_t capacity) : capacity_(capacity) {
  Node* stub = make_node({});
  if (stub == nullptr) throw std::bad_alloc();
  head_.store(stub, std::memory_order_relaxed);
  tail_ = stub;
}

LineQueue::~LineQueue() {
  Node* n = tail_;
  while (n != nullptr) {
    Node* next = n->next.load(std::memory_order_acquire);
    free_node(n);
    n = next;
  }
}

bool LineQueue::push(std::string_view text) noexcept {
  // Lines are cut far below this (kMaxLogMessageBytes); the data-log writer's values as well.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  if (capacity_ != kUnboundedQueue) {
    if (size_.fetch_add(1, std::memory_order_relaxed) >= capacity_) {
      size_.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
  } else {
    size_.fetch_add(1, std::memory_order_relaxed);
  }
  Node* node = make_node(text);
  if (node == nullptr) {
    size_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  Node* prev = head_.exchange(node, std::memory_order_acq_rel);
  prev->next.store(node, std::memory_order_release);
  return true;
}

bool LineQueue::pop_into(std::string& out) {
  Node* tail = tail_;
  Node* next = tail->next.load(std::memory_order_acquire);
  if (next == nullptr) return false;
  out.append(next->text(), next->size);
  tail_ = next;  // next becomes the stub; its text has been taken
  free_node(tail);
  size_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::optional<std::string> LineQueue::pop() {
  std::string text;
  if (!pop_into(text)) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------------------------------------
// Sinks

namespace {

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor inherited from the parent: wait for room on this (writer) thread.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return {errno, std::generic_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int open_append(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// SIGHUP hook. Our handler counts the delivery and then calls whatever handler it replaced (the
// runtime's signal set, which drives the filter reloader), so both uses of SIGHUP see every signal.
std::atomic<std::uint64_t> g_sighup_generation{0};
struct sigaction g_previous_action;  // written before our handler is installed, read by the handler
std::mutex g_hook_mutex;

void on_sighup(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  g_sighup_generation.fetch_add(1, std::memory_order_release);
  const struct sigaction& prev = g_previous_action;
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  errno = saved_errno;
}

}  // namespace

std::error_code FdSink::write(std::string_view bytes) { return write_all(fd_, bytes); }

std::uint64_t sighup_generation() noexcept { return g_sighup_generation.load(std::memory_order_acquire); }

std::error_code install_sighup_hook() {
  std::lock_guard lock(g_hook_mutex);
  struct sigaction current;
  if (::sigaction(SIGHUP, nullptr, &current) != 0) return {errno, std::generic_category()};
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &on_sighup) return {};
  // Block SIGHUP while the handler it would call is being replaced.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  g_previous_action = current;
  struct sigaction ours;
  std::memset(&ours, 0, sizeof ours);
  ours.sa_sigaction = &on_sighup;
  ours.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&ours.sa_mask);
  int rc = ::sigaction(SIGHUP, &ours, nullptr);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) return {err, std::generic_category()};
  return {};
}

namespace {

// Whether the file ends inside a line (a line a power cut or a kill tore): the next line written
// must then start on a line of its own, not finish the torn one.
bool ends_inside_a_line(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  }
  ::close(fd);
  return last != '\n';
}

}  // namespace

LogFile::LogFile(std::filesystem::path path, int fd, std::uint64_t generation)
    : path_(std::move(path)), fd_(fd), generation_(generation), torn_(ends_inside_a_line(path_)) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<LogFile>, std::error_code> LogFile::open(const std::filesystem::path& path) {
  // Take the generation before opening: a SIGHUP between the two only costs one extra re-open.
  const std::uint64_t generation = sighup_generation();
  int fd = open_append(path);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::unique_ptr<LogFile>(new LogFile(path, fd, generation));
}

std::error_code LogFile::write(std::string_view bytes) {
  const std::uint64_t generation = sighup_generation();
  if (generation != generation_ || fd_ < 0) {
    int fd = open_append(path_);
    if (fd < 0) return {errno, std::generic_category()};  // retried at the next write
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    generation_ = generation;
    torn_ = ends_inside_a_line(path_);
  }
  if (torn_) {
    const std::string joined = "\n" + std::string(bytes);
    const std::error_code ec = write_all(fd_, joined);
    if (!ec) torn_ = false;
    return ec;
  }
  return write_all(fd_, bytes);
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string out;
  append_json_string(out, path.native());
  return out;
}

std::string describe_os_error(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::unique_ptr<LogFile> open_log_file(const std::filesystem::path& path) {
  const std::string message = "Opening file: " + quoted_path(path);
  auto file = LogFile::open(path);
  if (!file) shell::stop(message + ": " + describe_os_error(file.error()));
  if (auto ec = install_sighup_hook()) {
    shell::stop("Registering SIGHUP handler for file: " + describe_os_error(ec));
  }
  return std::move(*file);
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {
constexpr int kLingerChecks = 4;
constexpr auto kLingerPause = std::chrono::microseconds(250);
}  // namespace

Writer::Writer(std::string name, std::unique_ptr<LineSink> sink, WriterOptions options)
    : name_(std::move(name)), sink_(std::move(sink)), options_(std::move(options)), queue_(options_.capacity) {}

std::expected<std::shared_ptr<Writer>, std::error_code> Writer::start(std::string name, std::unique_ptr<LineSink> sink,
                                                                      WriterOptions options) {
  std::shared_ptr<Writer> writer(new Writer(std::move(name), std::move(sink), std::move(options)));
  try {
    writer->thread_ = std::thread([w = writer.get()] {
      try {
        w->run();
      } catch (...) {
        // Out of memory while batching: the writer ends and refuses further lines, the process goes on.
        w->stopping_.store(true);
        w->stopped_.store(true, std::memory_order_release);
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return writer;
}

Writer::~Writer() { stop(); }

bool Writer::push(std::string_view line) noexcept {
  if (stopping_.load(std::memory_order_relaxed) || !queue_.push(line)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  accepted_.fetch_add(1, std::memory_order_relaxed);
  // Wake the writer only when it went to sleep, and only once per sleep: a futex call per line would
  // cost the logging thread more than everything else together. Pairs with the fence in run().
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed) && sleeping_.exchange(false, std::memory_order_acq_rel)) {
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
  }
  return true;
}

void Writer::flush() { flush_until(std::chrono::steady_clock::time_point::max()); }

bool Writer::flush_until(std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t target = accepted_.load(std::memory_order_acquire);
  while (written_.load(std::memory_order_acquire) < target && !stopped_.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Writer::stop() {
  if (stopping_.exchange(true)) {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return;
  }
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Writer::write_batch(std::string& batch) {
  if (batch.empty()) return;
  std::error_code ec = sink_->write(batch);
  if (ec && options_.on_error) {
    try {
      options_.on_error(ec);
    } catch (...) {
      // Reporting a lost line must not end the writer.
    }
  } else if (ec) {
    // Reported once per run of failures: a full disk must not turn into a flood on standard error.
    if (!failing_) {
      std::string msg = fmt::format("Unable to write log lines to {}: {}\n", name_, describe_os_error(ec));
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
    failing_ = true;
  } else {
    failing_ = false;
  }
  batch.clear();
}

void Writer::run() {
  std::string batch;
  batch.reserve(kWriterBatchBytes);
  for (;;) {
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    const bool finishing = stopping_.load(std::memory_order_acquire);
    std::uint64_t taken = 0;
    while (queue_.pop_into(batch)) {
      ++taken;
      if (!options_.batch || batch.size() >= kWriterBatchBytes) {
        write_batch(batch);
        written_.fetch_add(taken, std::memory_order_release);
        taken = 0;
      }
    }
    write_batch(batch);
    written_.fetch_add(taken, std::memory_order_release);
    if (finishing) break;
    // Under a steady stream of lines a writer that slept at every empty queue would cost each
    // producer a futex wake per line. Look again a few times over about a millisecond first; an idle
    // writer then sleeps for good.
    bool more = false;
    for (int check = 0; check < kLingerChecks && !more; ++check) {
      std::this_thread::sleep_for(kLingerPause);
      more = queue_.size() > 0 || stopping_.load(std::memory_order_acquire);
    }
    if (more) continue;
    // Announce the sleep, then look once more: a line pushed before the announcement is seen here,
    // one pushed after it finds the flag set and wakes us.
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (queue_.size() > 0 || stopping_.load(std::memory_order_acquire)) {
      sleeping_.store(false, std::memory_order_relaxed);
      continue;
    }
    wake_.wait(seen, std::memory_order_acquire);
    sleeping_.store(false, std::memory_order_relaxed);
  }
  sink_.reset();  // closes the file now rather than when the last reference goes
  stopped_.store(true, std::memory_order_release);
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->stop();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriterGuard::~WriterGuard() {
  if (writer_) writer_->stop();
}

}  // namespace vardel::reloadable_log

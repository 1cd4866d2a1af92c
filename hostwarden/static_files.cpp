#include "hostwarden/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "async/blocking_pool.hpp"
#include "async/semaphore.hpp"
#include "hostwarden/transport/client_account.hpp"
#include "text/ascii.hpp"

namespace vardel::hostwarden {

namespace {

// A file an answer serves. It is opened on the blocking pool; its pieces are read on the loop when
// the page cache holds them (a read that would wait for the disk is refused, not waited for) and on
// the blocking pool otherwise, so that a file the cache holds costs the pool no turn beyond its
// opening. It may be closed from the loop when its answer gives way to a newcomer: at once, or,
// while a job of the pool uses it, by that job as it ends. So the descriptor goes when the hold is
// asked to go, not turns later when the answer has unwound (by then a newcomer given its place may
// have opened its own).
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loop thread: the file goes now, or as soon as the job using it is done.
  void close_soon() {
    std::lock_guard guard(lock_);
    closing_ = true;
    if (!busy_) close_locked();
  }

  // Blocking pool: opens `path`; false when it is gone, no longer a regular file, or closed meanwhile.
  bool open(const std::filesystem::path& path) {
    if (!begin_job()) return false;
    int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (opened >= 0 && (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(opened);
      opened = -1;
    }
    if (opened >= 0) {
      size = static_cast<std::uint64_t>(st.st_size);
      modified = st.st_mtime;
      // The disk starts on what the loop will ask for next, while the answer's head goes.
      (void)::posix_fadvise(opened, 0, kReadAheadBytes, POSIX_FADV_WILLNEED);
    }
    std::lock_guard guard(lock_);
    fd_ = opened;
    return end_job_locked() && fd_ >= 0;
  }

  // Loop thread: the next chunk if the page cache holds it (an empty optional at the end, or once
  // the file was closed); nullopt when reading it would wait for the disk, or the file system
  // cannot say: then read_chunk() on the pool.
  std::optional<std::optional<std::string>> read_cached() {
    std::lock_guard guard(lock_);
    if (closing_ || fd_ < 0) return std::optional<std::string>();
    if (busy_) return std::nullopt;
    std::string buffer(kStaticChunkBytes, '\0');
    iovec piece{buffer.data(), buffer.size()};
    const ssize_t n = ::preadv2(fd_, &piece, 1, static_cast<off_t>(offset_), RWF_NOWAIT);
    if (n < 0) return std::nullopt;  // EAGAIN: not in the cache; EOPNOTSUPP: no such reads here
    if (n == 0) return std::optional<std::string>();
    offset_ += static_cast<std::uint64_t>(n);
    buffer.resize(static_cast<std::size_t>(n));
    return std::optional<std::string>(std::move(buffer));
  }

  // Blocking pool: the next chunk; nullopt at the end (or once the file was closed).
  std::optional<std::string> read_chunk() {
    if (!begin_job()) return std::nullopt;
    std::string buffer(kStaticChunkBytes, '\0');
    ssize_t n = 0;
    do {
      n = fd_ >= 0 ? ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset_)) : 0;
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      offset_ += static_cast<std::uint64_t>(n);
      // What follows is read ahead, so that the loop finds it in the cache.
      (void)::posix_fadvise(fd_, static_cast<off_t>(offset_), kReadAheadBytes, POSIX_FADV_WILLNEED);
    }
    std::lock_guard guard(lock_);
    if (!end_job_locked() || n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  std::uint64_t size = 0;
  std::time_t modified = 0;

 private:
  // How far ahead of the answer the disk is asked to read.
  static constexpr off_t kReadAheadBytes = 1024 * 1024;

  bool begin_job() {
    std::lock_guard guard(lock_);
    if (closing_) return false;
    busy_ = true;
    return true;
  }
  // False when the file was asked to close meanwhile (it is closed now).
  bool end_job_locked() {
    busy_ = false;
    if (!closing_) return true;
    close_locked();
    return false;
  }
  void close_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex lock_;
  int fd_ = -1;               // used by one reader at a time (busy_, or the loop under the lock), closed under the lock
  std::uint64_t offset_ = 0;  // of the next chunk
  bool busy_ = false;
  bool closing_ = false;
};

enum class Found : std::uint8_t { File, Directory, Missing };

struct Lookup {
  Found found = Found::Missing;
  std::filesystem::path file;  // the regular file to serve
};

// Finds what path names (or, for a directory with a trailing "/", its index.html), without opening
// it. Runs on the blocking pool.
Lookup find_static(const std::filesystem::path& path, bool directory_wanted) {
  Lookup lookup;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lookup;
  std::filesystem::path file_path = path;
  if (S_ISDIR(st.st_mode)) {
    if (!directory_wanted) {
      lookup.found = Found::Directory;
      return lookup;
    }
    file_path = path / "index.html";
    if (::stat(file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return lookup;
  } else if (!S_ISREG(st.st_mode)) {
    return lookup;
  }
  lookup.found = Found::File;
  lookup.file = std::move(file_path);
  return lookup;
}

// The next chunk of an open file: from the page cache on the loop, else read on the blocking pool;
// nullopt at the end.
boost::asio::awaitable<std::optional<std::string>> read_chunk(std::shared_ptr<OpenFile> file, std::string owner) {
  if (auto cached = file->read_cached()) co_return std::move(*cached);
  auto job = async::run_blocking_for(std::move(owner), [file] { return file->read_chunk(); });
  co_return co_await std::move(job);
}

std::string http_date(std::time_t time) {
  std::tm tm{};
  gmtime_r(&time, &tm);
  std::array<char, 64> buffer{};
  std::size_t n = std::strftime(buffer.data(), buffer.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buffer.data(), n);
}

// The slots an open file holds. Kept by the answer's chunk source on the loop thread (the file
// itself may be let go on the blocking pool, where a permit and a hold must not be given back).
struct FileSlots {
  async::Semaphore::Permit connection;
  Hold held;  // the client's account: its address's share and the total
};

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr Extension kContentTypes[] = {
    {"html", "text/html"},       {"htm", "text/html"},
    {"css", "text/css"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"json", "application/json"},
    {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},       {"xml", "text/xml"},
    {"svg", "image/svg+xml"},    {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},
    {"ico", "image/x-icon"},     {"woff", "font/woff"},
    {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
};

}  // namespace

std::optional<std::vector<std::string>> static_path_components(std::string_view request_path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= request_path.size()) {
    std::size_t end = request_path.find('/', start);
    if (end == std::string_view::npos) end = request_path.size();
    auto piece = percent_decode(request_path.substr(start, end - start));
    if (!piece) return std::nullopt;
    if (piece->find('\0') != std::string::npos || piece->find('\\') != std::string::npos) return std::nullopt;
    if (*piece == "..") return std::nullopt;
    // A decoded "/" inside one component would make two: refuse it like tower's file service.
    if (piece->find('/') != std::string::npos) return std::nullopt;
    if (!piece->empty() && *piece != ".") components.push_back(std::move(*piece));
    start = end + 1;
  }
  return components;
}

std::string_view content_type_for(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  for (const auto& entry : kContentTypes) {
    if (utils::ascii_iequals(entry.ext, ext)) return entry.type;
  }
  return "application/octet-stream";
}

boost::asio::awaitable<Response> serve_static(std::filesystem::path folder, RequestHead head,
                                              std::shared_ptr<async::Semaphore> connection_slots,
                                              std::shared_ptr<ClientAccount> account, std::function<void()> give_way) {
  if (head.method != "GET" && head.method != "HEAD") {
    Response response = empty_response(405);
    response.headers.set("allow", "GET,HEAD");
    co_return response;
  }
  auto components = static_path_components(head.path);
  if (!components) co_return empty_response(404);
  std::filesystem::path path = folder;
  for (const auto& component : *components) path /= component;
  const bool directory_wanted = !head.path.empty() && head.path.back() == '/';

  // Looked up before any slot is taken: a missing file answers 404 and a directory 307 whatever the
  // other requests hold; only a file that is there needs a slot.
  // (The job is made before the co_await: g++ 12 mishandles temporaries inside co_await expressions.)
  const std::string owner = client_of(account);
  auto finding =
      async::run_blocking_for(owner, [path, directory_wanted] { return find_static(path, directory_wanted); });
  Lookup lookup = co_await std::move(finding);
  if (lookup.found == Found::Directory) {
    Response response = empty_response(307);
    std::string location = head.path + "/";
    if (!head.query.empty()) location += "?" + head.query;
    response.headers.set("location", std::move(location));
    co_return response;
  }
  if (lookup.found == Found::Missing) co_return empty_response(404);

  auto slots = std::make_shared<FileSlots>();
  if (connection_slots) slots->connection = co_await connection_slots->acquire();
  auto file = std::make_shared<OpenFile>();
  if (account) {
    // The oldest answer of the address holding the most files goes first when they run short; its
    // file closes as it is asked to go, and its answer ends.
    std::function<void()> go;
    if (give_way) {
      go = [weak = std::weak_ptr<OpenFile>(file), end_answer = std::move(give_way)] {
        if (auto held = weak.lock()) held->close_soon();
        end_answer();
      };
    }
    slots->held = Hold::take(account, Held::Files, 1, oldest_first(std::chrono::steady_clock::now(), std::move(go)));
    if (!slots->held) co_return empty_response(503);
  }
  auto opening = async::run_blocking_for(owner, [file, path = lookup.file] { return file->open(path); });
  if (!co_await std::move(opening)) co_return empty_response(404);

  Response response;
  response.status = 200;
  response.headers.set("content-type", std::string(content_type_for(lookup.file)));
  response.headers.set("last-modified", http_date(file->modified));
  response.content_length = file->size;
  response.chunks = [file, slots, owner] { return read_chunk(file, owner); };
  co_return response;
}

Handler static_files(std::filesystem::path folder) {
  return [folder](Request request) -> boost::asio::awaitable<Response> {
    return serve_static(folder, std::move(request.head), std::move(request.file_slots), std::move(request.account),
                        std::move(request.give_way));
  };
}

}  // namespace vardel::hostwarden

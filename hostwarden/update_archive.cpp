/*
 * Reads an update archive, a tar stream inside xz, and installed folders: it finds their metadata,
 * unpacks the archive and computes SHA-256 hashes over files and folder trees. Compressed bytes go
 * from a descriptor through the xz decoder into libarchive, whose entries are then either scanned
 * for metadata or written out below one root folder. Paths on the writing side are resolved
 * beneath that root, by the kernel or by a walk that does the same steps. Hashing lists a tree,
 * sorts the list and streams names and contents into one digest. Scanning and unpacking both move
 * the descriptor's offset, so a caller that uses one descriptor for both must rewind it in
 * between.
 */
#include "hostwarden/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "hostwarden/update_util.hpp"
#include "reloadable_log/log.hpp"
#include "formats/json.hpp"
#include "system/openssl_first.hpp"
#include "text/utf8.hpp"

namespace vardel::hostwarden {

namespace fs = std::filesystem;
using namespace update_util;

namespace {

MainError json_error(const utils::JsonError& error) { return {MainError::Kind::JsonError, error.to_string()}; }

// ---- the xz decoder feeding libarchive -----------------------------------------------------------

// Reads the xz stream from a descriptor and hands libarchive the decompressed bytes. libarchive
// sees a plain tar stream: only the tar format is enabled and no filter, so no other decoder of
// libarchive ever runs on outside data.
class XzTarReader {
 public:
  explicit XzTarReader(int fd) : fd_(fd), input_(kArchiveReadBuffer), output_(kArchiveReadBuffer) {}
  XzTarReader(const XzTarReader&) = delete;
  XzTarReader& operator=(const XzTarReader&) = delete;
  // The archive goes first, because it holds a pointer to this object and to its buffers. Both
  // calls also suit a reader whose open() failed halfway or was not called.
  ~XzTarReader() {
    if (archive_ != nullptr) archive_read_free(archive_);
    lzma_end(&stream_);
  }

  // Must succeed before next(), handle() or drain() is used. Opening may already call
  // read_callback, so the decoder has to be started before libarchive is.
  std::expected<void, MainError> open() {
    if (lzma_stream_decoder(&stream_, kXzMemLimit, 0) != LZMA_OK)
      return std::unexpected(io_text("xz: cannot start the decoder"));
    archive_ = archive_read_new();
    if (archive_ == nullptr) return std::unexpected(io_text("tar: cannot start the reader"));
    archive_read_support_format_tar(archive_);
    // libarchive keeps `this` for its callbacks, so the object must stay at its address; this is
    // why copying is deleted.
    if (archive_read_open(archive_, this, nullptr, &XzTarReader::read_callback, nullptr) != ARCHIVE_OK) {
      return std::unexpected(failure());
    }
    return {};
  }

  // The next entry; nullptr at the end of the archive.
  std::expected<archive_entry*, MainError> next() {
    // The entry belongs to libarchive and is reused: what the caller needs from it must be taken
    // before the next call.
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(archive_, &entry);
    if (status == ARCHIVE_EOF) return nullptr;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results end the job.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(failure());
    return entry;
  }

  archive* handle() noexcept { return archive_; }

  // Decodes the rest of the xz stream (tar's end marker may come before it), so a truncated or
  // corrupt end of the stream fails the job too.
  std::expected<void, MainError> drain() {
    const void* ignored = nullptr;
    while (!finished_) {
      // Calls read() directly and drops the bytes, so libarchive does not see them. This
      // overwrites the buffer libarchive was reading from; call it only once next() has returned
      // nullptr.
      if (read(archive_, &ignored) < 0) return std::unexpected(failure());
    }
    return {};
  }

  // The decoder's error when it failed, else libarchive's.
  MainError failure() const {
    // libarchive may report a failed read in its own words, such as a truncated archive, so the
    // decoder's text is kept apart and preferred as the real cause.
    if (decode_error_) return io_text(*decode_error_);
    const char* text = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
    return io_text(fmt::format("tar: {}", text != nullptr ? text : "unreadable archive"));
  }

 private:
  static la_ssize_t read_callback(archive* a, void* self, const void** buffer) {
    return static_cast<XzTarReader*>(self)->read(a, buffer);
  }

  // Delivers the next piece of decompressed data: the count of bytes in `buffer`, 0 at the end of
  // the stream, -1 on failure. libarchive takes 0 as end of file, so the loop goes on until at
  // least one byte is there or the stream has ended.
  la_ssize_t read(archive* a, const void** buffer) {
    if (finished_) return 0;
    stream_.next_out = output_.data();
    stream_.avail_out = output_.size();
    while (stream_.avail_out == output_.size()) {
      lzma_action action = LZMA_RUN;
      // Refills only when the decoder has used up its input, since next_in points into input_ and
      // a refill would overwrite bytes not yet decoded.
      if (stream_.avail_in == 0 && !input_eof_) {
        ssize_t got = ::read(fd_, input_.data(), input_.size());
        while (got < 0 && errno == EINTR) got = ::read(fd_, input_.data(), input_.size());
        if (got < 0) return fail(a, fmt::format("xz: {}", utils::IoError::from_errno(errno).display()));
        // A read of 0 bytes is the end of the file. From then on no more reads are made and the
        // decoder is told to finish.
        input_eof_ = got == 0;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<std::size_t>(got);
      }
      // LZMA_FINISH tells the decoder that no more input will come. Without it a file cut short
      // would not be recognised as such; with it liblzma answers LZMA_BUF_ERROR once it can make
      // no progress.
      if (input_eof_) action = LZMA_FINISH;
      lzma_ret ret = lzma_code(&stream_, action);
      if (ret == LZMA_STREAM_END) {
        finished_ = true;
        // The last call may have produced bytes together with the end mark. They are returned now,
        // and the next call returns 0 because finished_ is set.
        break;
      }
      if (ret == LZMA_OK) continue;
      switch (ret) {
        case LZMA_MEMLIMIT_ERROR:
          return fail(a, "xz: the stream needs more memory than the decoder's limit");
        case LZMA_FORMAT_ERROR:
          return fail(a, "xz: the file is not in the xz format");
        case LZMA_BUF_ERROR:
          return fail(a, "xz: the compressed data is truncated");
        case LZMA_DATA_ERROR:
        case LZMA_OPTIONS_ERROR:
          return fail(a, "xz: the compressed data is corrupt");
        default:
          return fail(a, fmt::format("xz: decoder error {}", static_cast<int>(ret)));
      }
    }
    *buffer = output_.data();
    return static_cast<la_ssize_t>(output_.size() - stream_.avail_out);
  }

  // Records the error twice: in libarchive, so that its own call fails, and in decode_error_ for
  // failure(). The text is moved only after libarchive has formatted its copy.
  la_ssize_t fail(archive* a, std::string text) {
    archive_set_error(a, EIO, "%s", text.c_str());
    decode_error_ = std::move(text);
    return -1;
  }

  // Borrowed: it is read from its current offset and not closed here.
  int fd_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> input_;
  // libarchive reads straight from this buffer, so its contents must stay unchanged until
  // libarchive asks for more.
  std::vector<std::uint8_t> output_;
  bool input_eof_ = false;
  bool finished_ = false;
  std::optional<std::string> decode_error_;
  archive* archive_ = nullptr;
};

// Gives an empty string when libarchive has no name to offer. Both users of the result skip an
// entry with an empty name.
std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? std::string(name) : std::string();
}

// The whole data of the current entry (the caller has checked its size).
std::expected<std::string, MainError> read_entry_data(XzTarReader& reader) {
  std::string data;
  std::array<char, 4096> buffer{};
  for (;;) {
    la_ssize_t got = archive_read_data(reader.handle(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(reader.failure());
    if (got == 0) break;
    // Checked after each piece, so memory stays bounded at the limit plus one 4096-byte buffer
    // even if more data arrives than the header declared.
    data.append(buffer.data(), static_cast<std::size_t>(got));
    if (data.size() > static_cast<std::size_t>(kMetadataMaxEntryBytes))
      return std::unexpected(io_text("tar: entry larger than its header says"));
  }
  return data;
}

// ---- JSON form -------------------------------------------------------------------------------------

std::expected<std::string, utils::JsonError> required_string(const utils::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(utils::json_errors::missing_field(key));
  // A key that is present but null ends here as a wrong type, not as a missing field.
  if (!it->is_string()) return std::unexpected(utils::json_errors::invalid_type(*it, "a string").in_field(key));
  return it->get<std::string>();
}

// Fields are read in the order version, product, hash, and the first bad one is reported. Keys
// other than these and "unhashed" are ignored.
std::expected<Metadata, utils::JsonError> read_metadata_json(std::string_view text) {
  auto tree = utils::parse_json(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  if (!tree->is_object()) return std::unexpected(utils::json_errors::invalid_type(*tree, "struct Metadata"));
  Metadata metadata;
  auto version = required_string(*tree, "version");
  if (!version) return std::unexpected(std::move(version).error());
  auto product = required_string(*tree, "product");
  if (!product) return std::unexpected(std::move(product).error());
  auto hash = required_string(*tree, "hash");
  if (!hash) return std::unexpected(std::move(hash).error());
  metadata.version = std::move(*version);
  metadata.product = std::move(*product);
  metadata.hash = std::move(*hash);
  auto unhashed = tree->find("unhashed");
  // Absent and null both mean the default set. An empty array is different: it gives an empty set,
  // so then no file is left out of the hash, info.json included.
  if (unhashed == tree->end() || unhashed->is_null()) {
    metadata.unhashed = metadata_default_unhashed();
  } else {
    if (!unhashed->is_array())
      return std::unexpected(utils::json_errors::invalid_type(*unhashed, "a sequence").in_field("unhashed"));
    for (std::size_t i = 0; i < unhashed->size(); ++i) {
      const auto& item = (*unhashed)[i];
      if (!item.is_string()) {
        return std::unexpected(utils::json_errors::invalid_type(item, "a string").at_index(i).in_field("unhashed"));
      }
      // The set drops duplicates and sorts the names, so neither the order nor repeats in the JSON
      // matter later.
      metadata.unhashed.insert(item.get<std::string>());
    }
  }
  return metadata;
}

// ---- folder metadata ---------------------------------------------------------------------------------

std::expected<std::string, utils::IoError> read_whole(const fs::path& path) {
  // The descriptor closes itself on each of the returns below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(utils::IoError::from_errno(errno));
  std::string data;
  std::array<char, 8192> buffer{};
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(utils::IoError::from_errno(errno));
    if (got == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(got));
    // Bounds the memory used for a file that is far too large or has no end; the excess is at most
    // one buffer.
    if (data.size() > utils::kMaxJsonTextBytes)
      return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData, "metadata file too large"));
  }
  return data;
}

// Unicode white space, as a trim of the installed text files removes it.
std::string trim_unicode(std::string_view text) {
  // Returns the byte width of the white space character at the front, or 0 when there is none,
  // which ends the trimming loop. For the bytes c2 a0 20 41 it gives 2, then 1, then 0, leaving
  // "A".
  auto space_at_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    static constexpr std::string_view kMulti[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                                  "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto m : kMulti)
      if (t.starts_with(m)) return m.size();
    // Covers the run U+2000 to U+200A, which is encoded as e2 80 80 to e2 80 8a.
    if (t.size() >= 3 && t.starts_with("\xe2\x80") && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8a)
      return 3;
    return 0;
  };
  // The mirror of space_at_front. The two lists must stay equal, or a character would be trimmed
  // at one end only.
  auto space_at_back = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    static constexpr std::string_view kMulti[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                                  "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto m : kMulti)
      if (t.ends_with(m)) return m.size();
    if (t.size() >= 3) {
      std::string_view last = t.substr(t.size() - 3);
      if (last.starts_with("\xe2\x80") && static_cast<unsigned char>(last[2]) >= 0x80 &&
          static_cast<unsigned char>(last[2]) <= 0x8a)
        return 3;
    }
    return 0;
  };
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return std::string(text);
}

// ---- unpacking -------------------------------------------------------------------------------------

// The kernel has no openat2 (before 5.6, or a seccomp filter answers ENOSYS): set once, the walk
// by hand is used from then on.
std::atomic<bool> no_openat2{false};

// The longest chain of links one path may pass through, as the kernel counts it.
constexpr int kMaxLinksFollowed = 40;

// What openat2's RESOLVE_BENEATH does, done one component at a time: each component is opened with
// O_NOFOLLOW beneath the folder before it; a link is read and its target's components walked in its
// place (".." backs up one folder, never above the root; an absolute target fails with EXDEV, as
// it does in the kernel), so links inside the tree work and links leading out fail. A final link
// is followed unless `flags` holds O_NOFOLLOW (then the link itself is opened, with O_PATH). The
// tree is the unpacker's own: nothing else renames in it while the walk runs.
int open_beneath_by_hand(int root, const std::string& path, int flags) {
  // Components still to be walked, the next one in front. Link targets are put in at the front, so
  // they are walked before what follows the link.
  std::deque<std::string> todo;
  // Splits at each "/" and keeps the order. For "a/l/x" where l links to "../b", reading l leaves
  // "..", "b", "x": the ".." backs out of a, and the walk ends at b/x below the root.
  auto push_front_parts = [&todo](std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
      auto slash = text.find('/');
      parts.emplace_back(text.substr(0, slash));
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_front_parts(path);
  // The stack holds one open descriptor per level, so ".." returns to the folder really walked
  // through, and popping closes it.
  std::vector<Fd> walked;  // the folders below the root, in order
  int links = 0;
  const auto current = [&] { return walked.empty() ? root : walked.back().get(); };
  // The folder reached, opened as the caller asked.
  const auto open_current = [&] {
    // Gives the caller a descriptor of its own: the root is borrowed, and those in `walked` are
    // closed when this function returns.
    if ((flags & O_PATH) != 0) return ::fcntl(current(), F_DUPFD_CLOEXEC, 0);
    return ::openat(current(), ".", (flags & ~O_NOFOLLOW) | O_CLOEXEC);
  };
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") {
      // A path that ends in "." or "..", or a link whose target does, names the folder reached so
      // far, so there is no component left to open.
      if (todo.empty()) return open_current();
      continue;
    }
    if (part == "..") {
      // Backing up from the root itself is refused with EXDEV, the error openat2 gives for it, so
      // callers see one error for both ways.
      if (walked.empty()) {
        errno = EXDEV;
        return -1;
      }
      walked.pop_back();
      if (todo.empty()) return open_current();
      continue;
    }
    const bool last = todo.empty();
    // O_PATH with O_NOFOLLOW gets hold of the component without following or reading it, and fstat
    // then tells the type of exactly this object.
    Fd here(::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!here) return -1;
    struct stat st {};
    if (::fstat(here.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (last && (flags & O_NOFOLLOW) != 0) return here.release();
      // The count runs over the whole path, nested links included, so a link that points to itself
      // ends with ELOOP at the 41st step and does not loop forever.
      if (++links > kMaxLinksFollowed) {
        errno = ELOOP;
        return -1;
      }
      std::array<char, 4096> target{};
      // The empty name makes readlinkat read the link already held. The result has no terminating
      // zero, so its length comes from the return value.
      const ssize_t size = ::readlinkat(here.get(), "", target.data(), target.size());
      if (size < 0) return -1;
      const std::string_view text(target.data(), static_cast<std::size_t>(size));
      if (text.empty() || text.front() == '/') {
        errno = text.empty() ? ENOENT : EXDEV;
        return -1;
      }
      push_front_parts(text);
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      // Only a real folder is put on the stack; a link to a folder arrives here later through the
      // components of its target.
      walked.push_back(std::move(here));
      continue;
    }
    if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if ((flags & O_PATH) != 0) return here.release();
    // A descriptor opened with O_PATH cannot read or write, so the component is opened again by
    // name with the caller's flags. O_NOFOLLOW holds here because links were already resolved
    // above.
    return ::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }
  // An empty path names the root itself.
  return open_current();
}

// Opens `path` resolved beneath `dirfd`: openat2 with RESOLVE_BENEATH where the kernel has it, the
// same walk by hand where it does not.
int openat2_beneath(int dirfd, const std::string& path, int flags) {
  // Relaxed order is enough, as the flag guards no other data. Threads that race here merely each
  // try the call once and set the same value.
  if (!no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    // Only ENOSYS leads to the walk by hand. Other errors are real answers about the path, such as
    // EXDEV for one that leads out, and go to the caller in errno.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    no_openat2.store(true, std::memory_order_relaxed);
    LOG_INFO(kTarget, "openat2 is not available; archive paths are resolved one component at a time");
  }
  return open_beneath_by_hand(dirfd, path, flags);
}

// The components of an entry's path with empty and "." components dropped; nullopt when one is "..".
std::optional<std::vector<std::string>> clean_components(std::string_view path) {
  // "/./a//b/" gives "a" and "b", so an absolute name becomes relative to the root. "a/../b" gives
  // nullopt even though it would stay inside.
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Joins the first `count` components: "a", "b", "c" with count 2 give "a/b". The count must not
// exceed the size.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Writes the entries of one archive below the root folder. It borrows the root descriptor and the
// reader, which must both outlive it, and carries the byte total from entry to entry, so one
// object serves one run.
class Unpacker {
 public:
  Unpacker(int root, XzTarReader& reader, std::stop_token stop)
      : root_(root), reader_(reader), stop_(std::move(stop)) {}

  // Takes entries in archive order until the end, a stop or the first failure. What was written
  // before a failure stays on disk; removing it is left to the caller.
  std::expected<void, MainError> run() {
    std::uint64_t entries = 0;
    for (;;) {
      if (stop_.stop_requested()) return std::unexpected(io_text(std::string(kUnpackStopped)));
      auto next = reader_.next();
      if (!next) return std::unexpected(std::move(next).error());
      archive_entry* entry = *next;
      // Success also needs the rest of the xz stream to decode, since the tar end marker alone
      // says nothing about the stream's own end and its checks.
      if (entry == nullptr) return reader_.drain();
      // Skipped entries count too, so the limit bounds the work as well as the number of files
      // created.
      if (++entries > kMaxArchiveEntries) {
        return std::unexpected(io_text(fmt::format("Archive holds more than {} entries", kMaxArchiveEntries)));
      }
      auto written = write_entry(entry);
      if (!written) return written;
    }
  }

 private:
  // Checks the name and type, opens the parent folder, then creates the entry by its last
  // component relative to that folder. Skipped entries return success, so that run() goes on; an
  // error ends the whole job.
  std::expected<void, MainError> write_entry(archive_entry* entry) {
    const std::string name = entry_name(entry);
    auto parts = clean_components(name);
    if (!parts) {
      LOG_WARN(kTarget, "Skipping archive entry with a parent component: {}", utils::debug_quote(name));
      return {};
    }
    // Entries such as "./" name the root itself, which already exists and keeps its mode.
    if (parts->empty()) return {};
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    const bool is_hardlink = hardlink != nullptr;
    // A hard link is recognised by its target, not by its file type, so it is let through before
    // the type is judged.
    if (!is_hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      LOG_WARN(kTarget, "Skipping special file in archive: {}", utils::debug_quote(name));
      return {};
    }
    // Takes the errno value as an argument because the formatting calls may change errno.
    auto fail = [&](int err) -> std::expected<void, MainError> {
      return std::unexpected(io_text(
          fmt::format("Failed to unpack {}: {}", utils::debug_quote(name), utils::IoError::from_errno(err).display())));
    };

    auto parent = open_parent(*parts);
    if (!parent) return fail(parent.error());
    const std::string& leaf = parts->back();
    // Keeps the nine permission bits and drops setuid, setgid and sticky: 04755 becomes 0755.
    const mode_t mode = archive_entry_perm(entry) & 0777;

    if (!is_hardlink && type == AE_IFDIR) {
      // The owner keeps full access so later entries can be created inside: 0555 becomes 0755.
      // EEXIST is accepted because the folder may come from an earlier entry or run; the open
      // below fails if the name is not a folder.
      if (::mkdirat(parent->get(), leaf.c_str(), mode | 0700) != 0 && errno != EEXIST) return fail(errno);
      // Opened for reading and not with O_PATH, because fchmod does not work on an O_PATH
      // descriptor. The fchmod is needed as mkdirat applies the umask and leaves an existing
      // folder's mode alone.
      Fd dir(openat2_beneath(root_, join(*parts, parts->size()), O_RDONLY | O_DIRECTORY));
      if (!dir) return fail(errno);
      if (::fchmod(dir.get(), mode | 0700) != 0) return fail(errno);
      return {};
    }
    // An old name is removed, not written over: writing into it could change another name of the
    // same file or go through a link. It also lets a later entry of the same name replace an
    // earlier one.
    if (auto removed = remove_existing(parent->get(), leaf); removed != 0) return fail(removed);

    if (is_hardlink) {
      // The target names an earlier entry: its leading "/" and "." are dropped as for entry paths,
      // and it must resolve beneath the folder like every other path (one that climbs out with
      // ".." or through a link fails here).
      auto target_parts = clean_components(hardlink);
      const std::string target_path = target_parts ? join(*target_parts, target_parts->size()) : std::string(hardlink);
      // O_NOFOLLOW makes a hard link to a symbolic link refer to the link itself, not to what it
      // points at.
      Fd target(openat2_beneath(root_, target_path, O_PATH | O_NOFOLLOW));
      if (!target) return fail(errno);
      // Linking by descriptor ties the new name to the object just resolved, but AT_EMPTY_PATH can
      // require a privilege. The /proc path names the same descriptor and works without it,
      // provided the link there is followed.
      if (::linkat(target.get(), "", parent->get(), leaf.c_str(), AT_EMPTY_PATH) != 0) {
        std::string proc = fmt::format("/proc/self/fd/{}", target.get());
        if (::linkat(AT_FDCWD, proc.c_str(), parent->get(), leaf.c_str(), AT_SYMLINK_FOLLOW) != 0) return fail(errno);
      }
      return {};
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // The target text is stored as it stands, even if it leads out of the tree. The limit is
      // applied when a later entry's path passes through the link, where resolving beneath the
      // root fails with EXDEV.
      if (::symlinkat(target != nullptr ? target : "", parent->get(), leaf.c_str()) != 0) return fail(errno);
      set_times(parent->get(), leaf, entry, AT_SYMLINK_NOFOLLOW);
      return {};
    }

    // A regular file.
    if (archive_entry_size_is_set(entry)) {
      const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      // Written as a subtraction so that the sum cannot wrap around. It cannot go below zero,
      // because run() ends as soon as unpacked_ passes the limit. With 10 bytes left, a declared
      // 11 is refused before the file is created.
      if (declared > kMaxUnpackedBytes - unpacked_) {
        return std::unexpected(io_text(fmt::format("Failed to unpack {}: the archive unpacks to more than {} bytes",
                                                   utils::debug_quote(name), kMaxUnpackedBytes)));
      }
    }
    // O_EXCL insists on a new file, so nothing already at the name is written to. Mode 0600 keeps
    // the unfinished file to its owner until the archive's mode is set below.
    Fd file(::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail(errno);
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t end = 0;
    for (;;) {
      if (stop_.stop_requested()) return std::unexpected(io_text(std::string(kUnpackStopped)));
      // The block lies in libarchive's memory and is valid until the next call. Its offset may
      // jump ahead of the previous block's end, which leaves a hole in a sparse file.
      int status = archive_read_data_block(reader_.handle(), &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        MainError error = reader_.failure();
        return std::unexpected(io_text(fmt::format("Failed to unpack {}: {}", utils::debug_quote(name), error.text())));
      }
      // Adds the bytes really delivered, so the limit holds also when the header gives no size or
      // a wrong one.
      unpacked_ += size;
      if (unpacked_ > kMaxUnpackedBytes) {
        return std::unexpected(io_text(fmt::format("Failed to unpack {}: the archive unpacks to more than {} bytes",
                                                   utils::debug_quote(name), kMaxUnpackedBytes)));
      }
      const char* bytes = static_cast<const char*>(block);
      std::size_t done = 0;
      // pwrite may take only part of a block. If it takes 60 of 100 bytes, the next turn writes
      // the other 40 at offset + 60.
      while (done < size) {
        ssize_t put =
            ::pwrite(file.get(), bytes + done, size - done, static_cast<off_t>(offset + static_cast<la_int64_t>(done)));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return fail(errno);
        done += static_cast<std::size_t>(put);
      }
      end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
    }
    // A sparse file may end in a hole.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end) {
      if (::ftruncate(file.get(), static_cast<off_t>(archive_entry_size(entry))) != 0) return fail(errno);
    }
    // Set after the data, through the open descriptor, so a read-only mode does not hinder the
    // writing and the umask has no say.
    if (::fchmod(file.get(), mode) != 0) return fail(errno);
    if (archive_entry_mtime_is_set(entry)) {
      // Comes after all writes, which would set the time anew. UTIME_OMIT leaves the access time
      // as it is.
      std::array<timespec, 2> times{};
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = archive_entry_mtime(entry);
      times[1].tv_nsec = archive_entry_mtime_nsec(entry);
      if (::futimens(file.get(), times.data()) != 0) return fail(errno);
    }
    return {};
  }

  // The folder that holds the entry, created as needed; each prefix resolved beneath the root, so
  // links inside the tree work and links leading out fail with EXDEV. Returns errno on failure.
  std::expected<Fd, int> open_parent(const std::vector<std::string>& parts) {
    // An entry directly below the root skips the loop and returns this duplicate, so the caller
    // owns the result and closing it leaves root_ open.
    Fd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      // Each prefix is resolved from the root, not from `current`: for "a/b/c" these are "a" and
      // "a/b". A link at a/b may point to "../d", which is inside the tree but outside a, and
      // would be refused if resolved beneath a.
      const std::string prefix = join(parts, i + 1);
      Fd next(openat2_beneath(root_, prefix, O_PATH | O_DIRECTORY));
      if (!next && errno == ENOENT) {
        // `current` is the folder the previous prefix led to, so the new one lands behind any
        // links. A dangling link also gives ENOENT above; mkdirat then answers EEXIST, and the
        // second open fails and reports it.
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
        next = Fd(openat2_beneath(root_, prefix, O_PATH | O_DIRECTORY));
      }
      if (!next) return std::unexpected(errno);
      current = std::move(next);
    }
    return current;
  }

  // Unlinks what is at the leaf (a file, a link, an empty folder); 0 or errno.
  static int remove_existing(int parent, const std::string& leaf) {
    if (::unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT) return 0;
    // unlink refuses a folder with EISDIR on Linux and EPERM by POSIX, so both lead to the attempt
    // to remove it as a folder. A folder that still holds something is kept, and the errno of this
    // second call is returned.
    if (errno == EISDIR || errno == EPERM) {
      if (::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0) return 0;
    }
    return errno;
  }

  // Used for symbolic links. A failure is ignored here, unlike for regular files, where it fails
  // the entry.
  static void set_times(int parent, const std::string& leaf, archive_entry* entry, int flags) {
    if (!archive_entry_mtime_is_set(entry)) return;
    std::array<timespec, 2> times{};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = archive_entry_mtime(entry);
    times[1].tv_nsec = archive_entry_mtime_nsec(entry);
    ::utimensat(parent, leaf.c_str(), times.data(), flags);
  }

  int root_;
  XzTarReader& reader_;
  std::stop_token stop_;
  // Bytes delivered for all files so far. It stays at or below kMaxUnpackedBytes whenever
  // write_entry begins.
  std::uint64_t unpacked_ = 0;
};

// ---- hashing -------------------------------------------------------------------------------------

struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx, data, size); }
  void update(std::string_view text) { update(text.data(), text.size()); }
  // Finishes the context, so neither update() nor hex() may follow. Each byte gives two lower-case
  // digits, high half first: 0xaf becomes "af".
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }
  EVP_MD_CTX* ctx;
};

// Streams the rest of an open file into the hasher. A stop is looked at before each read, so one
// large file on a slow card holds a stop for one read only.
std::expected<void, MainError> hash_descriptor(Sha256& hasher, int fd, std::vector<char>& buffer,
                                               const std::stop_token& stop = {}) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Starts at the descriptor's current offset. The buffer must not be empty, since a read of size
  // 0 returns 0 and would pass for the end of the file.
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(io_text(std::string(kHashStopped)));
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // Goes back to the top, so a signal also leads to a fresh look at the stop request.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(io_errno(errno));
    if (got == 0) return {};
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Streams a whole regular file into the hasher. Opened without waiting (a link's target may have
// turned into a FIFO since the walk looked at it) and refused unless it is a regular file.
std::expected<void, MainError> hash_file(Sha256& hasher, const fs::path& path, std::vector<char>& buffer,
                                         const std::stop_token& stop = {}) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(io_errno(errno));
  struct stat st {};
  // Asks the opened descriptor, not the path, so the type checked is that of the file which is
  // then read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_text(fmt::format("{} is not a regular file", path.string())));
  return hash_descriptor(hasher, fd.get(), buffer, stop);
}

// Adds the files below `folder` to `out`, named relative to `root`. Problems are logged and passed
// over, so the list can be short of files without the caller being told. Links to folders are not
// entered, so the recursion cannot run in circles.
void walk(const fs::path& root, const fs::path& folder, std::vector<HashedFile>& out) {
  auto problem = [](const fs::path& where, const std::error_code& ec) {
    LOG_WARN(kTarget, "Problem while walking directory: {}", fmt::format("{}: {}", where.string(), ec.message()));
  };
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return problem(folder, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    // Kept apart from `ec`, which the check after the loop reads as the iterator's own error.
    std::error_code status_ec;
    auto status = fs::symlink_status(path, status_ec);
    if (status_ec) {
      problem(path, status_ec);
      continue;
    }
    bool keep = false;
    if (fs::is_directory(status)) {
      walk(root, path, out);
    } else if (fs::is_regular_file(status)) {
      keep = true;
    } else if (fs::is_symlink(status)) {
      // A link counts with its target's bytes wherever the target lies (an installation may link
      // to the board's own programs), but only when that target is a regular file: never a device,
      // a FIFO or a socket. A dangling link or a link to a folder is left out.
      std::error_code target_ec;
      keep = fs::is_regular_file(fs::status(path, target_ec)) && !target_ec;
    }
    if (keep) {
      std::string relative = utils::utf8_lossy(path.lexically_relative(root).native());
      // A file named "a\b" and a file b in folder a both get the name "a/b" this way. Such equal
      // names are put in order by tree_hash_files.
      std::replace(relative.begin(), relative.end(), '\\', '/');
      out.push_back({std::move(relative), path});
    }
  }
  // A folder that cannot be read on ends its listing (the iterator cannot go past the error); the
  // rest of the tree is still walked.
  if (ec) problem(folder, ec);
}

}  // namespace

// ---- metadata --------------------------------------------------------------------------------------

std::set<std::string> metadata_default_unhashed() { return {"info.json", "version.txt", "product.txt", "hash.txt"}; }

std::expected<Metadata, MainError> metadata_from_json(std::string_view text) {
  auto metadata = read_metadata_json(text);
  if (!metadata) return std::unexpected(json_error(metadata.error()));
  return std::move(*metadata);
}

// Writes the members in a fixed order, and the set is sorted, so equal metadata gives equal text.
// "unhashed" is written even when empty, because leaving it out would read back as the default
// set.
std::string metadata_to_json(const Metadata& metadata) {
  std::string out = "{\"version\":";
  utils::append_json_string(out, metadata.version);
  out += ",\"product\":";
  utils::append_json_string(out, metadata.product);
  out += ",\"hash\":";
  utils::append_json_string(out, metadata.hash);
  out += ",\"unhashed\":[";
  bool first = true;
  for (const auto& name : metadata.unhashed) {
    if (!first) out += ',';
    first = false;
    utils::append_json_string(out, name);
  }
  out += "]}";
  return out;
}

std::string metadata_debug(const Metadata& metadata) {
  std::string unhashed;
  for (const auto& name : metadata.unhashed) {
    if (!unhashed.empty()) unhashed += ", ";
    unhashed += utils::debug_quote(name);
  }
  return fmt::format("Metadata {{ version: {}, product: {}, hash: {}, unhashed: {{{}}} }}",
                     utils::debug_quote(metadata.version), utils::debug_quote(metadata.product),
                     utils::debug_quote(metadata.hash), unhashed);
}

// Falls back to /tmp when the configured temporary folder cannot be used. The path is only named
// here; open_update_temp_file does the opening and checking.
fs::path get_update_file_path() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  fs::path path = folder / "vardel_update";
  LOG_DEBUG(kTarget, "Temp path to update file: {}", utils::debug_quote(path.string()));
  return path;
}

// Differs from get_update_file_path in name, so the two files can lie side by side in the same
// folder.
fs::path get_update_source_path() {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return folder / "vardel_update.src";
}

std::expected<Fd, MainError> open_update_temp_file(const fs::path& path, int flags, bool truncate) {
  // O_TRUNC is held back so that nothing is emptied before the checks below have passed.
  // O_NOFOLLOW refuses a link at this name, and O_NONBLOCK keeps the open from waiting on a FIFO.
  Fd fd(::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_errno(errno));
  // In a temporary folder shared with others the name may already be taken, so a file owned by
  // another user is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(io_text(fmt::format("{} is not a regular file of this service", path.string())));
  }
  // With a second hard link, writing here would also change the file under its other name.
  if (st.st_nlink != 1) return std::unexpected(io_text(fmt::format("{} has more than one name", path.string())));
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(io_errno(errno));
  return fd;
}

// Looks for info.json and returns at once when it is found; otherwise it gathers the three text
// files. It does not drain the reader, so damage after the point where it stops goes unnoticed
// here and shows up in unpack_archive.
std::expected<Metadata, MainError> metadata_from_archive(int fd) {
  XzTarReader reader(fd);
  if (auto opened = reader.open(); !opened) return std::unexpected(std::move(opened).error());
  std::string version;
  std::string product;
  std::string hash;
  int budget = kMetadataScanEntries;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(std::move(next).error());
    archive_entry* entry = *next;
    if (entry == nullptr) break;
    // Tested after an entry has arrived, so an archive with exactly kMetadataScanEntries entries
    // still ends in the normal way.
    if (budget == 0) {
      LOG_DEBUG(kTarget, "Stopped scanning metadata due to file count.");
      break;
    }
    // Ends the scan instead of skipping the entry, since getting past it would mean decoding all
    // its data. This is no error: the fields found so far are returned and the others stay empty.
    if (archive_entry_size(entry) > kMetadataMaxEntryBytes) {
      LOG_DEBUG(kTarget, "Stopped scanning metadata due to file size.");
      break;
    }
    --budget;
    fs::path path(entry_name(entry));
    std::string name;
    // Keeps the last component with text in it: "./opt/info.json" gives "info.json" and "a/" gives
    // "a". The metadata files are thus recognised at any depth.
    for (const auto& part : path) {
      std::string text = part.string();
      if (!text.empty() && text != "/") name = text;
    }
    // "./" and the like have no name of their own: passed over, still counted.
    if (name.empty() || name == "." || name == "..") continue;
    LOG_DEBUG(kTarget, "Scanning for metadata in file: {}", utils::debug_quote(name));
    if (name == "info.json") {
      auto data = read_entry_data(reader);
      if (!data) return std::unexpected(std::move(data).error());
      return metadata_from_json(*data);
    }
    // Chooses the field this file fills. If a name occurs twice, the later entry replaces the
    // earlier value.
    std::string* slot = name == "version.txt"   ? &version
                        : name == "product.txt" ? &product
                        : name == "hash.txt"    ? &hash
                                                : nullptr;
    if (slot == nullptr) continue;
    auto data = read_entry_data(reader);
    if (!data) return std::unexpected(std::move(data).error());
    *slot = std::move(*data);
  }
  return Metadata{std::move(version), std::move(product), std::move(hash), metadata_default_unhashed()};
}

std::expected<Metadata, MainError> read_folder_metadata(const fs::path& folder) {
  // Read as it is: an empty field is what the installation says of itself, and each step judges only
  // the fields it uses (an upload or apply only the running product).
  auto info = read_whole(folder / "info.json");
  if (info) return metadata_from_json(*info);
  // Only a missing info.json leads to the text files. One that cannot be read or parsed is
  // reported as an error, so that older values do not quietly take its place.
  if (info.error().os_code() != std::errc::no_such_file_or_directory)
    return std::unexpected(MainError::io_error(info.error()));
  Metadata metadata;
  metadata.unhashed = metadata_default_unhashed();
  // All three files must be readable, or the whole read fails. An empty file is accepted and gives
  // an empty field.
  std::pair<const char*, std::string*> files[] = {
      {"product.txt", &metadata.product}, {"version.txt", &metadata.version}, {"hash.txt", &metadata.hash}};
  for (auto& [name, slot] : files) {
    auto text = read_whole(folder / name);
    if (!text) return std::unexpected(MainError::io_error(text.error()));
    *slot = trim_unicode(*text);
  }
  return metadata;
}

// Returns nullopt when the update may go on, else the 422 response to send. The cases are tried in
// order, so incomplete metadata is reported before a wrong product, and that before a wrong
// version. The hash is not looked at here.
std::optional<Response> validate_metadata(const std::optional<std::string>& version, const Metadata& next,
                                          const Metadata& current) {
  std::string refusal;
  if (next.product.empty() || next.version.empty()) {
    refusal = "Invalid update file.";
  } else if (!current.product.empty() && next.product != current.product) {
    refusal = fmt::format("Received update for {}, but I am a {}.", next.product, current.product);
  } else if (version && *version != next.version) {
    refusal = "Version mismatch.";
  } else {
    return std::nullopt;
  }
  LOG_ERROR(kTarget, "{}", refusal);
  return text_response(422, std::move(refusal));
}

// An existing folder is used as it is and its contents stay, except where an entry replaces them.
// The archive descriptor is read from its current offset and left open.
std::expected<void, MainError> unpack_archive(int fd, const fs::path& folder, std::stop_token stop) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(io_errno(errno));
  // O_NOFOLLOW refuses a folder path whose last component is a link, since all later paths are
  // resolved beneath whatever is opened here.
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(io_errno(errno));
  XzTarReader reader(fd);
  if (auto opened = reader.open(); !opened) return std::unexpected(std::move(opened).error());
  Unpacker unpacker(root.get(), reader, std::move(stop));
  return unpacker.run();
}

std::vector<HashedFile> tree_hash_files(const fs::path& folder, const std::set<std::string>& unhashed) {
  std::vector<HashedFile> files;
  walk(folder, folder, files);
  // Compares the whole relative name, so "info.json" leaves out the file at the top but not
  // "sub/info.json".
  std::erase_if(files, [&](const HashedFile& file) { return unhashed.contains(file.relative); });
  // Folder listings come in no fixed order, so sorting is what makes the hash repeatable. Names
  // compare byte by byte: "a.txt" comes before "a/b", because "." is 0x2e and "/" is 0x2f. The
  // path settles equal names.
  std::sort(files.begin(), files.end(), [](const HashedFile& a, const HashedFile& b) {
    if (a.relative != b.relative) return a.relative < b.relative;
    return a.path.native() < b.path.native();
  });
  return files;
}

// Each file adds a zero byte, its name, a zero byte and its contents; the product comes last. A
// file "a" holding "hi" with product "P" feeds the bytes 00 61 00 68 69 50. Any change to this
// layout or to the order of the list changes the result, so stored hashes would no longer match.
std::expected<std::string, MainError> hash_from_file_list(const std::vector<HashedFile>& files,
                                                          std::string_view product, std::stop_token stop) {
  Sha256 hasher;
  std::vector<char> buffer(kHashReadBuffer);
  const char nul = '\0';
  for (const auto& file : files) {
    // Looked at for each file as well as in hash_descriptor, so a stop is noticed before the next
    // file is opened.
    if (stop.stop_requested()) return std::unexpected(io_text(std::string(kHashStopped)));
    hasher.update(&nul, 1);
    hasher.update(file.relative);
    hasher.update(&nul, 1);
    if (auto hashed = hash_file(hasher, file.path, buffer, stop); !hashed)
      return std::unexpected(std::move(hashed).error());
  }
  hasher.update(product);
  return hasher.hex();
}

// The stop is not looked at while the tree is listed, only once hashing begins.
std::expected<std::string, MainError> tree_hash(const fs::path& folder, std::string_view product,
                                                const std::set<std::string>& unhashed, std::stop_token stop) {
  return hash_from_file_list(tree_hash_files(folder, unhashed), product, std::move(stop));
}

// Passes no stop token, and a default one cannot be asked to stop, so the file is read to its end.
std::expected<std::string, MainError> sha256_file(const fs::path& path) {
  Sha256 hasher;
  std::vector<char> buffer(kHashReadBuffer);
  if (auto hashed = hash_file(hasher, path, buffer); !hashed) return std::unexpected(std::move(hashed).error());
  return hasher.hex();
}

// Hashes from the current offset to the end and leaves the offset there. For the hash of the whole
// file the caller must rewind first.
std::expected<std::string, MainError> sha256_file(int fd) {
  Sha256 hasher;
  std::vector<char> buffer(kHashReadBuffer);
  if (auto hashed = hash_descriptor(hasher, fd, buffer); !hashed) return std::unexpected(std::move(hashed).error());
  return hasher.hex();
}

}  // namespace vardel::hostwarden

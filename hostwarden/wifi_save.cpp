#include "hostwarden/wifi_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "reloadable_log/log.hpp"
#include "system/atomic_file.hpp"
#include "text/utf8.hpp"

namespace vardel::hostwarden {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHostapdFileTarget = "hostwarden::wifi";
// A hostapd file is a few hundred bytes; a copy is not made of anything much larger.
constexpr std::size_t kMostHostapdBytes = 16 * 1024 * 1024;

std::expected<std::string, utils::IoError> read_small(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(utils::IoError::from_errno(errno));
  std::string text;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(utils::IoError::from_errno(err));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > kMostHostapdBytes) {
      ::close(fd);
      return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData, "file too large"));
    }
  }
  ::close(fd);
  return text;
}

// The whole copy's text, when there is a whole one.
std::optional<std::string> whole_copy_text(const fs::path& conf) {
  auto copy = read_small(hostapd_whole_copy(conf));
  if (!copy || hostapd_damage(*copy)) return std::nullopt;
  return std::move(*copy);
}

void write_copy(const fs::path& conf, std::string_view text) {
  auto written = utils::write_file_atomically(hostapd_whole_copy(conf), text, {.mode = 0600});
  if (!written) {
    LOG_WARN(kHostapdFileTarget, "Could not keep a whole copy of {}: {}", conf.string(), written.error().display());
  }
}

}  // namespace

std::optional<std::string> hostapd_damage(std::string_view text) {
  // Only what a cut leaves counts: the file's new size reached the disk before its data (empty, or
  // NUL bytes where the text was). A last line without its end, CRLF ends or comments are what a
  // person or another tool writes into a whole file; they are read as they are.
  if (text.empty()) return "it is empty";
  if (text.find('\0') != std::string_view::npos) return "it holds NUL bytes";
  return std::nullopt;
}

fs::path hostapd_whole_copy(const fs::path& conf) {
  return conf.parent_path() / ("." + conf.filename().string() + ".whole");
}

void prepare_hostapd_file(const fs::path& conf) {
  utils::remove_atomic_temporaries(conf);
  utils::remove_atomic_temporaries(hostapd_whole_copy(conf));
  // Only a regular file is looked at here, on the way to serving: anything else (a pipe) could hold
  // the start for as long as nothing writes to it.
  std::error_code ec;
  if (!fs::is_regular_file(conf, ec)) return;
  auto text = read_small(conf);
  if (!text) return;  // a missing file is answered as ever (500 with its IoError)
  if (auto damage = hostapd_damage(*text)) {
    auto copy = whole_copy_text(conf);
    if (!copy) {
      LOG_WARN(kHostapdFileTarget,
               "{} is damaged ({}) and no whole copy of it is kept; a save is refused until it is whole", conf.string(),
               *damage);
      return;
    }
    LOG_WARN(kHostapdFileTarget, "{} is damaged ({}); rebuilt from its last whole copy", conf.string(), *damage);
    auto rebuilt = utils::write_file_atomically(conf, *copy, {.mode = 0600, .keep_existing_mode_and_owner = true});
    if (!rebuilt) LOG_WARN(kHostapdFileTarget, "Could not rebuild {}: {}", conf.string(), rebuilt.error().display());
    return;
  }
  if (whole_copy_text(conf) != *text) write_copy(conf, *text);
}

std::expected<std::string, utils::IoError> hostapd_text_for_save(const fs::path& conf) {
  auto text = read_small(conf);
  if (!text) return text;
  if (!utils::is_valid_utf8(*text)) {
    return std::unexpected(
        utils::IoError::custom(utils::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  auto damage = hostapd_damage(*text);
  if (!damage) return text;
  if (auto copy = whole_copy_text(conf)) {
    LOG_WARN(kHostapdFileTarget, "{} is damaged ({}); the save rebuilds it from its last whole copy", conf.string(),
             *damage);
    return std::move(*copy);
  }
  LOG_WARN(kHostapdFileTarget, "{} is damaged ({}) and no whole copy of it is kept; not saved", conf.string(), *damage);
  return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData,
                                                fmt::format("{} is damaged ({}); not saved", conf.string(), *damage)));
}

void keep_hostapd_whole_copy(const fs::path& conf, std::string_view text) { write_copy(conf, text); }

}  // namespace vardel::hostwarden

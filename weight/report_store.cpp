#include "weight/report_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "formats/json.hpp"
#include "reloadable_log/log.hpp"
#include "system/unique_fd.hpp"
#include "text/uuid.hpp"
#include "weight/detection_core.hpp"

namespace vardel::weight {

namespace fs = std::filesystem;
using api_client::UnloadPacket;

namespace {

constexpr std::size_t kNameDigits = 20;
constexpr std::string_view kSuffix = ".json";
constexpr std::string_view kTemporary = ".tmp";
// A report body is about 200 bytes; anything far larger is not one.
constexpr std::size_t kMostReportBytes = 64 * 1024;


utils::IoError last_error() { return utils::IoError::from_errno(errno); }

std::expected<void, utils::IoError> sync_folder(const fs::path& folder) {
  utils::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

constexpr std::string_view kDamaged = ".damaged";
constexpr std::string_view kEndDue = ".end";
// An unload that ended with an earlier run too small to report: only its end notice is still due.
constexpr std::string_view kEndOnly = ".end-only";
constexpr std::string_view kRefused = ".refused";

// The place in the queue a report file's name gives; nullopt for another name.
std::optional<std::uint64_t> place_of(std::string_view name) {
  if (name.size() != kNameDigits + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::uint64_t place = 0;
  const char* first = name.data();
  const char* last = name.data() + kNameDigits;
  if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto [end, ec] = std::from_chars(first, last, place);
  if (ec != std::errc{} || end != last) return std::nullopt;
  return place;
}

// What a report file's name says: its place in the queue, and for one set aside why (refused, with
// how many refusals, or damaged).
struct ReportName {
  std::uint64_t place = 0;
  bool damaged = false;
  std::uint32_t refusals = 0;
  bool end_due = false;
  bool end_only = false;
};

std::optional<ReportName> parse_name(std::string_view name) {
  const std::size_t queue_name = kNameDigits + kSuffix.size();
  if (name.size() < queue_name) return std::nullopt;
  auto place = place_of(name.substr(0, queue_name));
  if (!place) return std::nullopt;
  std::string_view rest = name.substr(queue_name);
  if (rest.empty()) return ReportName{.place = *place};
  if (rest == kDamaged) return ReportName{.place = *place, .damaged = true};
  if (rest == kEndDue) return ReportName{.place = *place, .end_due = true};
  if (rest == kEndOnly) return ReportName{.place = *place, .end_due = true, .end_only = true};
  if (!rest.starts_with(kRefused)) return std::nullopt;
  rest.remove_prefix(kRefused.size());
  if (rest.empty()) return ReportName{.place = *place, .refusals = 1};
  // ".refused-<n>", n from 2 on.
  if (!rest.starts_with('-') || rest.size() > 4) return std::nullopt;
  rest.remove_prefix(1);
  std::uint32_t refusals = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), refusals);
  if (ec != std::errc{} || end != rest.data() + rest.size() || refusals < 2) return std::nullopt;
  return ReportName{.place = *place, .refusals = refusals};
}

// The file's bytes; nullopt when it is larger than any report (its content, not the disk, is at
// fault); the error when it cannot be read now.
std::expected<std::optional<std::string>, utils::IoError> read_small(const fs::path& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(last_error());
  std::string data;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) return data;
    data.append(buffer.data(), static_cast<std::size_t>(got));
    if (data.size() > kMostReportBytes) return std::optional<std::string>{};
  }
}

std::optional<float> weight_of(const utils::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_null()) return std::numeric_limits<float>::quiet_NaN();  // written for NaN and infinities
  if (!it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

std::optional<api_client::UtcTime> date_of(const utils::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return api_client::UtcTime(std::chrono::seconds(it->get<std::int64_t>()));
}

}  // namespace

std::optional<UnloadPacket> unload_packet_from_json(std::string_view text) {
  auto tree = utils::parse_json(text);
  if (!tree || !tree->is_object()) return std::nullopt;
  auto total = weight_of(*tree, "total_weight");
  auto start = weight_of(*tree, "start_weight");
  auto end = weight_of(*tree, "end_weight");
  auto start_date = date_of(*tree, "start_date");
  auto end_date = date_of(*tree, "end_date");
  auto id = tree->find("truckload_id");
  if (!total || !start || !end || !start_date || !end_date || id == tree->end()) return std::nullopt;
  UnloadPacket packet{.total_weight = *total,
                      .start_weight = *start,
                      .end_weight = *end,
                      .start_date = *start_date,
                      .end_date = *end_date,
                      .truckload_id = std::nullopt};
  if (!id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    auto uuid = utils::parse_uuid(id->get<std::string>());
    if (!uuid) return std::nullopt;
    packet.truckload_id = *uuid;
  }
  return packet;
}

std::string ReportStore::refused_name(const std::string& file, std::uint32_t refusals) {
  const std::string queue_name = file.substr(0, std::min(file.size(), kNameDigits + kSuffix.size()));
  if (refusals <= 1) return queue_name + std::string(kRefused);
  return fmt::format("{}{}-{}", queue_name, kRefused, refusals);
}

std::vector<StoredReport> ReportStore::load() {
  std::vector<StoredReport> reports;
  std::error_code ec;
  if (!fs::exists(folder_, ec)) return reports;  // made by the first report queued
  std::vector<std::pair<ReportName, std::string>> names;
  for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kTemporary)) {
      // A report whose write a cut or a kill interrupted: it never counted as queued.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
      continue;
    }
    // A report set aside keeps its number taken: a later report set aside under the same name would
    // replace it.
    if (auto parsed = parse_name(name)) {
      next_ = std::max(next_, parsed->place + 1);
      names.emplace_back(*parsed, name);
    }
  }
  if (ec) LOG_WARN(kDetectionTarget, "Cannot list the queued unload reports in {}: {}", folder_.string(), ec.message());
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first.place < b.first.place; });
  std::size_t offered = 0;
  std::size_t kept = 0;
  for (const auto& [kind, name] : names) {
    const bool aside = kind.damaged || kind.refusals > 0;
    if (kind.refusals >= kMostRefusals) {
      ++kept;  // refused at as many starts as a report is offered: kept, never sent again
      continue;
    }
    const fs::path path = folder_ / name;
    auto text = read_small(path);
    if (!text) {
      // Not the file's fault (the disk, a lack of descriptors): it stays as it is for the next start.
      LOG_WARN(kDetectionTarget, "Cannot read the unload report {} now ({}); it is left for the next start",
               path.string(), text.error().display());
      if (aside) ++kept;
      continue;
    }
    auto packet = *text ? unload_packet_from_json(**text) : std::nullopt;
    if (!packet) {
      if (aside) {
        ++kept;
        continue;
      }
      const fs::path damaged = folder_ / (name + std::string(kDamaged));
      std::error_code moved;
      fs::rename(path, damaged, moved);
      LOG_WARN(kDetectionTarget, "Queued unload report {} is damaged; set aside as {} and skipped", path.string(),
               moved ? path.string() + " (it could not be moved: " + moved.message() + ")" : damaged.string());
      ++kept;
      continue;
    }
    // A damaged one that reads whole after all (set aside by a failed read, or by an older reader) is
    // queued under the name it has, as a refused one is: sent, it goes; refused, it is renamed.
    if (aside) ++offered;
    reports.push_back(StoredReport{.file = name,
                                   .refusals = kind.refusals,
                                   .packet = std::move(*packet),
                                   .end_due = kind.end_due,
                                   .end_only = kind.end_only});
  }
  if (auto ended = end_open()) reports.push_back(std::move(*ended));
  if (offered + kept > 0) {
    LOG_WARN(kDetectionTarget,
             "{} unload report(s) set aside in {}: {} offered again now (refused fewer than {} times), {} kept unsent",
             offered + kept, folder_.string(), offered, kMostRefusals, kept);
  }
  return reports;
}

std::string ReportStore::next_name() { return fmt::format("{:0{}}{}", next_++, kNameDigits, kSuffix); }

std::string ReportStore::next_name_end_due() { return next_name() + std::string(kEndDue); }

std::string ReportStore::end_sent_name(const std::string& file) {
  return file.ends_with(kEndDue) ? file.substr(0, file.size() - kEndDue.size()) : file;
}

std::expected<void, utils::IoError> ReportStore::save_open(const UnloadPacket& packet) const {
  return save(std::string(kOpenUnloadFile), packet);
}

std::expected<void, utils::IoError> ReportStore::close_open(const std::string& name, const UnloadPacket& packet) const {
  if (auto saved = save_open(packet); !saved) return saved;
  if (::rename((folder_ / kOpenUnloadFile).c_str(), (folder_ / name).c_str()) != 0)
    return std::unexpected(last_error());
  return sync_folder(folder_);
}

void ReportStore::remove_open() const { remove(std::string(kOpenUnloadFile)); }

std::optional<StoredReport> ReportStore::end_open() {
  const fs::path path = folder_ / kOpenUnloadFile;
  auto text = read_small(path);
  if (!text) {
    if (text.error().os_code().value() != ENOENT) {
      LOG_WARN(kDetectionTarget, "Cannot read the unload in progress {} now ({}); it is left for the next start",
               path.string(), text.error().display());
    }
    return std::nullopt;
  }
  auto packet = *text ? unload_packet_from_json(**text) : std::nullopt;
  if (!packet) {
    const fs::path damaged = folder_ / (std::string(kOpenUnloadFile) + std::string(kDamaged));
    std::error_code moved;
    fs::rename(path, damaged, moved);
    LOG_WARN(kDetectionTarget, "The unload in progress {} is damaged; set aside as {}", path.string(),
             moved ? path.string() + " (it could not be moved: " + moved.message() + ")" : damaged.string());
    return std::nullopt;
  }
  LOG_INFO(kDetectionTarget, "An unload was in progress when the program ended: ending it at its last saved weight");
  // The service was told this unload started: one too small to report (a program ended within its
  // first second) is still told ended, or its start would dangle.
  const bool end_only = packet->total_weight < 1.0f;
  if (end_only) {
    LOG_INFO(kDetectionTarget, "Ignoring small 'unload' event: {}kg at {}", std::round(packet->total_weight),
             format_utc(packet->end_date));
  } else {
    LOG_INFO(kDetectionTarget, "Logging 'unload' event: {}kg at {}", std::round(packet->total_weight),
             format_utc(packet->end_date));
  }
  const std::string name = next_name() + std::string(end_only ? kEndOnly : kEndDue);
  if (::rename(path.c_str(), (folder_ / name).c_str()) != 0) {
    // Sent from memory; the file stays for the next start, which sends it again.
    LOG_WARN(kDetectionTarget, "Cannot queue the unload in progress {} as {}: {}", path.string(), name,
             last_error().display());
    return StoredReport{.packet = *packet, .end_due = true, .end_only = end_only};
  }
  if (auto synced = sync_folder(folder_); !synced) {
    LOG_WARN(kDetectionTarget, "Cannot sync {}: {}", folder_.string(), synced.error().display());
  }
  return StoredReport{.file = name, .packet = *packet, .end_due = true, .end_only = end_only};
}

std::expected<void, utils::IoError> ReportStore::save(const std::string& name, const UnloadPacket& packet) const {
  const fs::path path = folder_ / name;
  const fs::path temporary = folder_ / (name + std::string(kTemporary));
  const std::string body = packet.to_json() + "\n";
  std::error_code made;
  if (fs::create_directories(folder_, made)) {
    // The new folder's own entry, or a cut could take the folder and every report in it.
    if (auto synced = sync_folder(folder_.has_parent_path() ? folder_.parent_path() : fs::path(".")); !synced) return std::unexpected(synced.error());
  } else if (made) {
    return std::unexpected(utils::IoError::from_os(made));
  }
  utils::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(last_error());
  auto fail = [&temporary](utils::IoError error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(std::move(error));
  };
  std::size_t written = 0;
  while (written < body.size()) {
    const ssize_t n = ::write(fd.get(), body.data() + written, body.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return fail(last_error());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
  return sync_folder(folder_);
}

void ReportStore::remove(const std::string& name) const {
  if (::unlink((folder_ / name).c_str()) != 0 && errno != ENOENT) {
    LOG_WARN(kDetectionTarget, "Cannot remove the sent unload report {}: {}", (folder_ / name).string(),
             last_error().display());
    return;
  }
  // Unsynced, a cut could bring a report the service already has back into the queue.
  if (auto synced = sync_folder(folder_); !synced) {
    LOG_WARN(kDetectionTarget, "Cannot sync {}: {}", folder_.string(), synced.error().display());
  }
}

std::expected<ReportStore::Refused, utils::IoError> ReportStore::refuse(const std::string& name,
                                                                        std::uint32_t refusals) const {
  const fs::path path = folder_ / name;
  bool counted = refusals == 0;
  if (!counted) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(last_error());
    const auto last =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    const auto now = std::chrono::system_clock::now();
    if (now - last >= kRefusalSpacing) {
      counted = true;
    } else if (last > now && ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(last_error());
    }
  }
  if (!counted) return Refused{.path = path, .refusals = refusals, .counted = false};
  auto moved = set_aside(name, refused_name(name, refusals + 1));
  if (!moved) return std::unexpected(moved.error());
  // Its time is that of this refusal (a rename keeps the file's own).
  if (::utimensat(AT_FDCWD, moved->c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return Refused{.path = *moved, .refusals = refusals + 1, .counted = true};
}

std::expected<fs::path, utils::IoError> ReportStore::set_aside(const std::string& name,
                                                               const std::string& aside_name) const {
  const fs::path from = folder_ / name;
  const fs::path to = folder_ / aside_name;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  if (auto synced = sync_folder(folder_); !synced) return std::unexpected(synced.error());
  return to;
}

}  // namespace vardel::weight

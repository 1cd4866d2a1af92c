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

// What a report set aside carries after its queue name.
constexpr std::string_view kAsideSuffixes[] = {".damaged", ".refused"};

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

std::optional<std::string> read_small(const fs::path& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string data;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return data;
    data.append(buffer.data(), static_cast<std::size_t>(got));
    if (data.size() > kMostReportBytes) return std::nullopt;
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

std::vector<std::pair<std::string, UnloadPacket>> ReportStore::load() {
  std::vector<std::pair<std::string, UnloadPacket>> reports;
  std::error_code ec;
  if (!fs::exists(folder_, ec)) return reports;  // made by the first report queued
  std::vector<std::pair<std::uint64_t, std::string>> names;
  for (auto it = fs::directory_iterator(folder_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kTemporary)) {
      // A report whose write a cut or a kill interrupted: it never counted as queued.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
      continue;
    }
    if (auto place = place_of(name)) {
      names.emplace_back(*place, name);
      continue;
    }
    // A report set aside keeps its number taken: a later report set aside under the same name would
    // replace it.
    for (std::string_view suffix : kAsideSuffixes) {
      if (!name.ends_with(suffix)) continue;
      if (auto place = place_of(std::string_view(name).substr(0, name.size() - suffix.size())))
        next_ = std::max(next_, *place + 1);
    }
  }
  if (ec) LOG_WARN(kDetectionTarget, "Cannot list the queued unload reports in {}: {}", folder_.string(), ec.message());
  std::sort(names.begin(), names.end());
  for (const auto& [place, name] : names) {
    next_ = std::max(next_, place + 1);
    const fs::path path = folder_ / name;
    auto text = read_small(path);
    auto packet = text ? unload_packet_from_json(*text) : std::nullopt;
    if (!packet) {
      const fs::path aside = folder_ / (name + ".damaged");
      std::error_code moved;
      fs::rename(path, aside, moved);
      LOG_WARN(kDetectionTarget, "Queued unload report {} is damaged; set aside as {} and skipped", path.string(),
               moved ? path.string() + " (it could not be moved: " + moved.message() + ")" : aside.string());
      continue;
    }
    reports.emplace_back(name, std::move(*packet));
  }
  return reports;
}

std::string ReportStore::next_name() { return fmt::format("{:0{}}{}", next_++, kNameDigits, kSuffix); }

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

std::expected<fs::path, utils::IoError> ReportStore::set_aside(const std::string& name,
                                                              std::string_view suffix) const {
  const fs::path from = folder_ / name;
  fs::path to = folder_ / name;
  to += suffix;
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  if (auto synced = sync_folder(folder_); !synced) return std::unexpected(synced.error());
  return to;
}

}  // namespace vardel::weight

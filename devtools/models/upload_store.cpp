/*
 * Keeps received files on disk within a byte allowance and rebuilds its index from the folder at
 * construction. A caller writes to a path from incoming(), then passes it to keep() or discard().
 * The set, the deque and the byte total describe the same files, so they have to change together.
 */
#include "devtools/models/upload_store.hpp"

#include <algorithm>
#include <system_error>

namespace vardel::devtools::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIncoming = ".incoming";
constexpr std::string_view kNoSerial = "no-serial";

bool usable_name(std::string_view name) {
  return !name.empty() && name.size() <= UploadStore::kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

UploadStore::UploadStore(fs::path folder, std::uintmax_t keep_bytes)
    : folder_(std::move(folder)), keep_bytes_(keep_bytes) {
  std::error_code ec;
  // Numbering in incoming() restarts at 0 in a new store, so leftovers would share names with new
  // uploads.
  fs::remove_all(folder_ / kIncoming, ec);
  fs::create_directories(folder_ / kIncoming, ec);
  if (ec) {
    error_ = "cannot create " + (folder_ / kIncoming).string() + ": " + ec.message();
    return;
  }
  struct Found {
    fs::file_time_type time;
    std::string key;
    std::uintmax_t size;
  };
  std::vector<Found> found;
  for (fs::directory_iterator serials(folder_, ec), end; !ec && serials != end; serials.increment(ec)) {
    const std::string serial = serials->path().filename().string();
    if (serial == kIncoming || !serials->is_directory(ec)) continue;
    for (fs::directory_iterator files(serials->path(), ec); !ec && files != end; files.increment(ec)) {
      if (!files->is_regular_file(ec)) continue;
      const auto size = files->file_size(ec);
      const auto time = files->last_write_time(ec);
      if (!ec) found.push_back({time, serial + '/' + files->path().filename().string(), size});
    }
    ec.clear();
  }
  // Equal times fall back to the key, so the order does not depend on how the directory is listed.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.time != b.time ? a.time < b.time : a.key < b.key; });
  // Nothing is removed here, even above the allowance; the next keep() does that.
  for (auto& file : found) {
    held_.insert(file.key);
    bytes_ += file.size;
    order_.push_back({std::move(file.key), file.size});
  }
}

std::optional<std::string> UploadStore::key(std::string_view serial, std::string_view name) {
  if (serial.empty()) serial = kNoSerial;
  // A serial equal to the upload folder's name would mix kept files with unfinished ones.
  if (!usable_name(serial) || !usable_name(name) || serial == kIncoming) return std::nullopt;
  return std::string(serial) + '/' + std::string(name);
}

fs::path UploadStore::incoming() { return folder_ / kIncoming / std::to_string(next_incoming_++); }

void UploadStore::discard(const fs::path& incoming) {
  std::error_code ignored;
  fs::remove(incoming, ignored);
}

// Changes the index alone; the file on disk stays.
void UploadStore::forget(const std::string& key) {
  if (!held_.erase(key)) return;
  const auto it = std::find_if(order_.begin(), order_.end(), [&](const Kept& kept) { return kept.key == key; });
  if (it == order_.end()) return;
  bytes_ -= it->size;
  order_.erase(it);
}

std::expected<std::vector<std::string>, std::string> UploadStore::keep(const fs::path& incoming,
                                                                       const std::string& key) {
  std::error_code ec;
  const auto size = fs::file_size(incoming, ec);
  const fs::path target = folder_ / key;
  // A step runs if the one before succeeded, and a failure leaves the index as it was.
  if (!ec) fs::create_directories(target.parent_path(), ec);
  if (!ec) fs::rename(incoming, target, ec);
  if (ec) {
    discard(incoming);
    return std::unexpected("cannot keep " + key + ": " + ec.message());
  }
  // The rename has already replaced a file of the same key, so its old size must go or it would
  // count twice.
  forget(key);
  held_.insert(key);
  order_.push_back({key, size});
  bytes_ += size;
  std::vector<std::string> removed;
  // With 3000 allowed, a third file of 1200 makes 3600, and removing one leaves 2400. The newest
  // file stays even if it alone exceeds the allowance.
  while (bytes_ > keep_bytes_ && order_.size() > 1) {
    Kept oldest = std::move(order_.front());
    order_.pop_front();
    held_.erase(oldest.key);
    bytes_ -= oldest.size;
    fs::remove(folder_ / oldest.key, ec);
    removed.push_back(std::move(oldest.key));
  }
  return removed;
}

}  // namespace vardel::devtools::models

#pragma once

// Update upload (multipart/form-data, streamed to the update archive file) and download (a
// resumable, rate-limited GET into the same file), each followed by the metadata checks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hostwarden/transfer_lock.hpp"
#include "hostwarden/util.hpp"

namespace vardel::hostwarden {

class ChannelData;

// The upload's write buffer.
inline constexpr std::size_t kUploadWriteBuffer = 8192;

struct DownloadRequest {
  std::string url;
  std::string version;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
};

// {"old_version": ..., "new_version": ...}
std::string version_response_json(const std::string& old_version, const std::string& new_version);

// The most a download writes, whatever its "size" says: the upload's own limit.
inline constexpr std::uint64_t kDownloadMaxBytes = 200000000;
// What a download leaves free on the temporary folder's file system (often a RAM disk that the
// whole system shares): a download that would leave less stops.
inline constexpr std::uint64_t kDownloadFreeMargin = 16 * 1024 * 1024;

struct DownloadSettings {
  std::uint64_t bytes_per_second = 0;  // 0: unlimited
  // The transfer lock's hold, when the download has one: it counts the bytes, and a download told
  // to give way is cancelled. The file keeps the hold until it is closed.
  TransferTicket ticket;
  // A download stops, and removes what it wrote, at the first byte past max_bytes or past
  // free_margin (what the file system
  // must keep free). The transfer lock's stall rule holds beside them.
  std::uint64_t max_bytes = kDownloadMaxBytes;
  std::uint64_t free_margin = kDownloadFreeMargin;
};

// The resumable, rate-limited transfer of `url` into `path` (the download source file names the
// URL the file holds). Progress goes to the channel as "downloading {}". HttpClientError or
// IoError; HttpClientError also when the download gave way or its client has gone (its part
// stays, for a resume). A download stopped by its bound (max_bytes, whatever its size says;
// an answer declaring more is refused before the file is opened) or by the free-space margin (or
// a full file system) removes the archive file and the source file, and says so in its error and
// in the log.
boost::asio::awaitable<std::expected<void, MainError>> download_to_file(ChannelData channel, std::string url,
                                                                        std::filesystem::path path,
                                                                        std::optional<std::uint64_t> size,
                                                                        DownloadSettings settings);

}  // namespace vardel::hostwarden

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

struct DownloadSettings {
  std::uint64_t bytes_per_second = 0;  // 0: unlimited
  // The transfer lock's hold, when the download has one: it counts the bytes, and a download told
  // to give way is cancelled. The file keeps the hold until it is closed.
  TransferTicket ticket;
};

// The resumable, rate-limited transfer of `url` into `path` (the download source file names the
// URL the file holds). Progress goes to the channel as "downloading {}". HttpClientError or
// IoError; HttpClientError also when the download gave way (its part stays, for a resume).
boost::asio::awaitable<std::expected<void, MainError>> download_to_file(ChannelData channel, std::string url,
                                                                        std::filesystem::path path,
                                                                        std::optional<std::uint64_t> size,
                                                                        DownloadSettings settings);

}  // namespace vardel::hostwarden

/*
 * Builds the status query and the multipart upload for one log file, both identified by the same
 * headers derived from its path. Problems with the path or file are found before a request is made
 * and come back through fail, as the same awaitable type a sent call gives. The upload's time
 * limit grows with the file size.
 */
#include "api_client/brenic.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace vardel::api_client {

namespace asio = boost::asio;
using detail::bearer;
using detail::make_request;

namespace {

// Lets check and upload, which are not coroutines themselves, return an early error as an
// ApiResult.
ApiResult fail(ApiError error) { co_return std::unexpected(std::move(error)); }

// The path's last component, or nothing for a path without one ("/", "logs/").
std::optional<std::string> file_name_of(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.string();
}

RequestError no_file_name(const std::string& url) {
  return RequestError(RequestErrorKind::Builder, url, "the upload path has no file name");
}

}  // namespace

std::chrono::milliseconds upload_limit(const HttpSettings& settings, std::uint64_t file_size) {
  // A configured rate of 0 becomes 1, which keeps the divisions below defined.
  const std::uint64_t rate = std::max<std::uint64_t>(1, settings.upload_min_bytes_per_second);
  // Whole seconds and the remainder are converted separately so that file_size is never multiplied
  // by 1000 directly, which could overflow. With 2500 bytes at 1000 bytes per second: 2 * 1000 +
  // 500 * 1000 / 1000 = 2500 ms.
  const auto transfer = std::chrono::milliseconds(file_size / rate * 1000 + (file_size % rate) * 1000 / rate);
  return settings.call_timeout + transfer;
}

ApiResult BrenicClient::check(std::string token, std::filesystem::path path, std::string device_class,
                              std::string serial, std::string tag, std::string product) const {
  const std::string url = base_url() + "/api/upload/status";
  auto name = file_name_of(path);
  if (!name) return fail(no_file_name(url));
  // Stricter than upload, which replaces invalid bytes and carries on.
  if (!utils::is_valid_utf8(*name)) {
    return fail(RequestError(RequestErrorKind::Builder, url, "the file name is not valid UTF-8"));
  }
  std::vector<Header> headers{bearer(token), {"Accept", "application/json"}};
  for (auto& h : brenic_headers(*name, device_class, serial, tag, product)) headers.push_back(std::move(h));
  auto request = make_request("GET", url, std::move(headers));
  request.preview_only = true;
  return detail::send_raw(http(), std::move(request));
}

ApiResult BrenicClient::upload(std::string token, std::filesystem::path path, std::string device_class,
                               std::string serial, std::string tag, std::string product) const {
  const std::string url = base_url() + "/api/upload/device";
  auto raw_name = file_name_of(path);
  if (!raw_name) return fail(no_file_name(url));
  const std::string name = utils::utf8_lossy(*raw_name);
  auto file = UploadFile::open(path);
  if (!file) return fail(ApiError(std::move(file.error())));
  std::vector<Header> headers{bearer(token), {"Content-Type", "multipart/form-data"}, {"Accept", "application/json"}};
  for (auto& h : brenic_headers(name, device_class, serial, tag, product)) headers.push_back(std::move(h));
  // Read before the file is moved into the body below; the limit still needs it afterwards.
  const std::uint64_t size = file->size();
  MultipartFileBody body{"file", name, "application/gzip", std::move(*file)};
  auto request = make_request("POST", url, std::move(headers), std::move(body), upload_limit(http().settings(), size));
  request.preview_only = true;
  return detail::send_raw(http(), std::move(request));
}

}  // namespace vardel::api_client

#pragma once

// The client of the log-upload service (base URL: the BRENIC_API_URL parameter). It checks and
// uploads rotated, compressed log files, each identified by six headers (packets.hpp,
// brenic_headers). Values that cannot be header values (a control character in a serial, tag or
// file name) fail the call with RequestError before anything is sent.
//
// The caller reads the answers' statuses and at most quotes their bodies: only a preview of a body
// is kept (HttpResponse::body_cut). A check has the fixed limit call_timeout; an upload the limit
// upload_limit of its file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "api_client/packets.hpp"
#include "api_client/service_client.hpp"

namespace vardel::api_client {

// call_timeout plus the time the file takes at upload_min_bytes_per_second.
std::chrono::milliseconds upload_limit(const HttpSettings& settings, std::uint64_t file_size);

class BrenicClient : public ServiceClient {
 public:
  explicit BrenicClient(std::string base_url, HttpSettings settings = {})
      : ServiceClient(std::move(base_url), std::move(settings)) {}
  static BrenicClient make(std::string base_url) { return BrenicClient(std::move(base_url)); }

  // GET /api/upload/status: Authorization, Accept "application/json", the six headers for the
  // path's file name (which must be UTF-8). The answer whatever its status.
  ApiResult check(std::string token, std::filesystem::path path, std::string device_class, std::string serial,
                  std::string tag, std::string product) const;
  // POST /api/upload/device: Authorization, Content-Type "multipart/form-data" (with the form's
  // boundary), Accept "application/json", the six headers; one part "file" streamed from disk with
  // the path's file name (invalid UTF-8 replaced) and the type "application/gzip". A file that
  // cannot be opened is an IoError and nothing is sent.
  ApiResult upload(std::string token, std::filesystem::path path, std::string device_class, std::string serial,
                   std::string tag, std::string product) const;

  // The six identification headers (see packets.hpp).
  static std::vector<Header> brenic_headers(std::string_view file_name, std::string_view device_class,
                                            std::string_view serial, std::string_view tag, std::string_view product) {
    return api_client::brenic_headers(file_name, device_class, serial, tag, product);
  }
};

}  // namespace vardel::api_client

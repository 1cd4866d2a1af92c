#pragma once

// The client of the cloud API (base URL: the CLOUD_API_URL parameter as the calling program
// prepares it). Every operation but ping authenticates with the caller's token as a bearer
// token; a token that cannot be a header value fails the call before anything is sent. Every
// operation is bounded by the client's call_timeout.

#include <cstdint>
#include <optional>
#include <string>

#include "api_client/packets.hpp"
#include "api_client/service_client.hpp"

namespace vardel::api_client {

// What the callers read of an answer: the authorisation of a channel (a signature of a few hundred
// bytes, and channel data for presence channels) and a port assignment.
inline constexpr std::size_t kChannelAuthAnswerBytes = 8 * 1024;
inline constexpr std::size_t kPortAnswerBytes = 4 * 1024;

class CloudClient : public ServiceClient {
 public:
  explicit CloudClient(std::string base_url, HttpSettings settings = {})
      : ServiceClient(std::move(base_url), std::move(settings)) {}
  static CloudClient make(std::string base_url) { return CloudClient(std::move(base_url)); }

  // POST /api/messaging/location: bearer, then JSON headers; the packet as JSON body. The caller
  // reads the status and at most quotes the body: only a preview of it is kept.
  ApiResult broadcast_location(std::string token, LocationPacket packet) const;
  // POST /broadcasting/auth: bearer, x-request-with "XMLHttpRequest"; the form
  // channel_name=..&socket_id=.. (application/x-www-form-urlencoded). An answer body longer than
  // kChannelAuthAnswerBytes fails the call (RequestError, Body).
  ApiResult authenticate_channel(std::string token, std::string channel_name, std::string socket_id) const;
  // GET /controller/certs/<bundle>[?cert_expiry=<unix seconds>]: bearer, Accept "application/gzip".
  // 204: nothing newer. 400 or above: RequestError. Otherwise the body, a gzip-compressed tar, gives
  // the bundle (see certificate_bundle.hpp; archive failures and missing parts are IoErrors).
  // Defined in libvardel_archive (cloud_certificate.cpp): its callers link that library too.
  boost::asio::awaitable<std::expected<std::optional<CertificateBundle>, ApiError>> check_certificate(
      std::string token, std::string bundle_name, std::optional<std::int64_t> expiry) const;
  // POST /controller/frp/port: bearer, then JSON headers. 400 or above: RequestError; the body
  // (invalid UTF-8 replaced, at most kPortAnswerBytes) must be a HardwarePort, else JsonError.
  boost::asio::awaitable<std::expected<HardwarePort, ApiError>> request_port(std::string token,
                                                                             PortRequestPacket packet) const;
  // GET on the base URL itself, no headers; any answer counts, only a preview of it is read.
  ApiResult ping() const;
};

}  // namespace vardel::api_client

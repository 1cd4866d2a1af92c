// CloudClient::check_certificate: the one cloud call that unpacks an archive. It lives in
// libvardel_archive (with the bundle reader and libarchive), so that the programs that never fetch a
// certificate do not load libarchive and its dependency chain.
#include "api_client/certificate_bundle.hpp"
#include "api_client/cloud.hpp"

namespace vardel::api_client {

namespace asio = boost::asio;
using detail::bearer;
using detail::make_request;

namespace {

asio::awaitable<std::expected<std::optional<CertificateBundle>, ApiError>> fetch_certificate(HttpClient http,
                                                                                             HttpRequest request) {
  request = detail::bounded(http, std::move(request));
  auto answer = co_await http.send(std::move(request));
  if (!answer) co_return std::unexpected(ApiError(std::move(answer.error())));
  if (answer->status == 204) co_return std::optional<CertificateBundle>{};
  if (auto bad = detail::status_error(*answer)) co_return std::unexpected(ApiError(std::move(*bad)));
  // Bounded by kMaxCertificateArchiveBytes (the call's answer limit): short enough for the loop.
  auto bundle = unpack_certificate_bundle(answer->body);
  if (!bundle) co_return std::unexpected(ApiError(std::move(bundle.error())));
  co_return std::optional<CertificateBundle>(std::move(*bundle));
}

}  // namespace

asio::awaitable<std::expected<std::optional<CertificateBundle>, ApiError>> CloudClient::check_certificate(
    std::string token, std::string bundle_name, std::optional<std::int64_t> expiry) const {
  std::string url = base_url() + "/controller/certs/" + encode_path_segment(bundle_name);
  if (expiry) url += "?cert_expiry=" + std::to_string(*expiry);
  std::vector<Header> headers{bearer(token), {"Accept", "application/gzip"}};
  auto request = make_request("GET", std::move(url), std::move(headers));
  request.max_body_bytes = kMaxCertificateArchiveBytes;
  return fetch_certificate(http(), std::move(request));
}

}  // namespace vardel::api_client

/*
 * Builds the container restart request for the local service, with the name as the entire body,
 * and sends it under restart_timeout in place of the usual limit.
 */
#include "api_client/base_system.hpp"

namespace vardel::api_client {

ApiResult HostwardenClient::restart_container(std::string name) const {
  std::vector<Header> headers;
  detail::add_json_headers(headers);
  auto request = detail::make_request("POST", base_url() + "/api/containers/restart", std::move(headers),
                                      std::move(name), http().settings().restart_timeout);
  request.preview_only = true;  // the caller reads the outcome, not the answer
  return detail::send_raw(http(), std::move(request));
}

}  // namespace vardel::api_client

#include "api_client/base_system.hpp"

namespace vardel::api_client {

ApiResult HostwardenClient::restart_container(std::string name) const {
  std::vector<Header> headers;
  detail::add_json_headers(headers);
  return detail::send_raw(
      http(), detail::make_request("POST", base_url() + "/api/containers/restart", std::move(headers), std::move(name),
                                   http().settings().restart_timeout));
}

}  // namespace vardel::api_client

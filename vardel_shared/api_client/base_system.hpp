#pragma once

// The client of the local web service of hostwarden (programs pass "http://localhost:2470").

#include <string>

#include "api_client/service_client.hpp"

namespace vardel::api_client {

class HostwardenClient : public ServiceClient {
 public:
  explicit HostwardenClient(std::string base_url, HttpSettings settings = {})
      : ServiceClient(std::move(base_url), std::move(settings)) {}
  static HostwardenClient make(std::string base_url) { return HostwardenClient(std::move(base_url)); }

  // POST /api/containers/restart with the container name as the bare body text (no quotes, no
  // line break) under JSON headers, as the service expects; the answer whatever its status. Bounded
  // by the client's restart_timeout: the service answers once the restart has run.
  ApiResult restart_container(std::string name) const;
};

}  // namespace vardel::api_client

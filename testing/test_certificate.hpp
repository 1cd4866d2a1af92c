#pragma once

// Certificates with chosen names and expiry for tests (OpenSSL 3): a self-signed EC P-256
// certificate and its key, both PEM.
//
//   auto pair = make_certificate({"cart.example", "alt.example"}, 1'900'000'000);
//   write_file(dir / "bundle.crt", pair.cert_pem);

#include <cstdint>
#include <string>
#include <vector>

namespace vardel::testing {

struct CertificatePair {
  std::string cert_pem;
  std::string key_pem;
};

// Subject CN the first name (none when `dns_names` is empty), every name a DNS subject-alternative
// name, notAfter at `not_after` (Unix seconds). Throws std::runtime_error when OpenSSL fails.
CertificatePair make_certificate(const std::vector<std::string>& dns_names, std::int64_t not_after);

}  // namespace vardel::testing

#pragma once

// The renewal loop: reads the current certificate's expiry, asks the cloud for a newer pair,
// checks it, writes it and has the web server restarted; again 12 hours later, or 60 s after a
// failed request or write.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api_client/base_system.hpp"
#include "api_client/cloud.hpp"
#include "api_client/packets.hpp"
#include "tlsforge/configuration.hpp"
#include "tlsforge/error.hpp"
#include "errors/io_error.hpp"

namespace vardel::tlsforge {

inline constexpr std::string_view kCertsTarget = "tlsforge::certs";
inline constexpr std::string_view kProductLine = "korvalin";
inline constexpr std::string_view kWebServerContainer = "vardel-nginx-1";

// The pauses; the program runs with these, tests shorten them.
struct RenewTiming {
  std::chrono::milliseconds retry{60'000};        // after a failed request, write or restart
  std::chrono::milliseconds recheck{43'200'000};  // 12 h after a pass that ended well
};

// An unusable pair is refused before anything is written: the chain's first certificate must be
// X.509 PEM, the key must parse without a passphrase (an encrypted one is refused, nothing is
// prompted for) and belong to it. An IoError of kind InvalidData otherwise.
std::expected<void, utils::IoError> check_bundle(const api_client::CertificateBundle& bundle);
// The same check of a certificate chain and a key in PEM.
std::expected<void, utils::IoError> check_pair(std::string_view certificate_chain, std::string_view private_key);
// The same check of the pair installed in `folder` ("bundle.crt", "private.key"). Blocking.
std::expected<void, utils::IoError> check_installed_pair(const std::filesystem::path& folder);

// Creates the folder (and its parents), then replaces "private.key" (0600) and "bundle.crt" (0644)
// in two phases: both temp files written and synced, key first, before either is renamed. Blocking.
std::expected<void, utils::IoError> write_certs(const std::filesystem::path& folder,
                                                const api_client::CertificateBundle& bundle);

// Never returns (its result type is the joined group's).
boost::asio::awaitable<std::expected<void, MainTlsforgeError>> renew_certs(Configuration config,
                                                                           api_client::CloudClient cloud,
                                                                           api_client::HostwardenClient hostwarden,
                                                                           RenewTiming timing = {});

}  // namespace vardel::tlsforge

#pragma once

// Certificate facts for the TLS certificate faults and the certificate renewer: the names a
// certificate is for and when it expires, and whether it is in its warning window or expired.
// Nothing here fails: anything unreadable gives nothing and the caller decides what that means.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vardel::utils {

// Certificate files above this size are not read (a bundle of a few certificates is a few KiB).
inline constexpr std::size_t kMaxCertFileBytes = 1024 * 1024;

// How long before the expiry the warning window opens: 30 days.
inline constexpr std::int64_t kCertWarningSeconds = 2'592'000;

struct CertInfo {
  // The subject's common names (UTF8String, NumericString, PrintableString or IA5String holding
  // valid UTF-8) and the DNS names of the subject-alternative-name extension, each once, sorted.
  std::set<std::string> names;
  // notAfter as Unix seconds (UTC).
  std::int64_t expiry = 0;

  bool operator==(const CertInfo&) const = default;
};

// The first PEM block of the text, read as an X.509 certificate. Nothing when the text has no PEM
// block, the block is not a certificate (another kind of block first counts as "not a
// certificate") or it is larger than kMaxCertFileBytes. OpenSSL's reader refuses a certificate
// whose UTF8String names are not UTF-8 as a whole, so such a certificate gives nothing too.
std::optional<CertInfo> parse_cert_info(std::string_view pem);

// parse_cert_info(pem)->expiry, or nothing.
std::optional<std::int64_t> parse_expiry_timestamp(std::string_view pem);

// Reads the file (blocking; see cert_tools_async.hpp for the form that keeps the event loop free)
// and gives parse_expiry_timestamp of its bytes; nothing when it cannot be read or is larger than
// kMaxCertFileBytes. Logs nothing.
std::optional<std::int64_t> read_cert_expiry_timestamp(const std::filesystem::path& path);

// expiry − 30 days. Nothing, with a WARN line (target "utils::cert_tools"), when no expiry is given
// ("Expiry Datetime provided was None.") or the expiry is not a date between the years −32767 and
// 32767 ("Unable to generate expiry Datetime.").
std::optional<std::int64_t> get_cert_warning_timestamp(std::optional<std::int64_t> expiry);

// The current UTC time in whole Unix seconds.
std::int64_t unix_now_seconds() noexcept;

// True from the expiry second on: now ≥ expiry.
bool get_cert_expiry_error(std::int64_t expiry, std::int64_t now) noexcept;
bool get_cert_expiry_error(std::int64_t expiry) noexcept;

// True inside the warning window: warning ≤ now < expiry (never true together with the error).
bool get_cert_expiry_warning(std::int64_t warning, std::int64_t expiry, std::int64_t now) noexcept;
bool get_cert_expiry_warning(std::int64_t warning, std::int64_t expiry) noexcept;

}  // namespace vardel::utils

#pragma once

// Reads the certificate bundle the cloud sends: a gzip-compressed tar file in memory holding
// "privkey.pem" and "bundle.cert" at its top level. Pure: bytes in, bundle out.

#include <cstddef>
#include <expected>
#include <string_view>

#include "api_client/packets.hpp"
#include "errors/io_error.hpp"

namespace vardel::api_client {

// Most bytes the decompressed tar stream may hold (headers and every entry, skipped ones too):
// a small compressed body cannot make us inflate an unbounded amount.
inline constexpr std::size_t kMaxCertificateArchiveBytes = 4 * 1024 * 1024;

// Walks the entries in order: "privkey.pem" is the private key, "bundle.cert" the certificate
// chain (a later entry of the same name replaces the earlier one); every other entry, also one of
// those names inside a folder, is skipped. Not gzip, not tar, a read failure, a stream past the
// limit, and a bundle whose key or chain is missing or empty are IoErrors (kind InvalidData for
// the content).
std::expected<CertificateBundle, utils::IoError> unpack_certificate_bundle(std::string_view gzip_tar);

}  // namespace vardel::api_client

/*
 * Unpacks a gzip-compressed tar from memory in a single pass, keeping two named files and
 * discarding the rest. Each entry is read to its end against one running size limit, and the
 * bundle is returned only when both parts turned out non-empty. Failures leave early as IoError,
 * with the archive reader released by its owning pointer.
 */
#include "api_client/certificate_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include <fmt/format.h>

namespace vardel::api_client {

namespace {

// Ties the C handle to a unique_ptr, so the many early returns need no cleanup of their own.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Call this while the archive is still alive: libarchive owns the error text, and formatting
// copies it into the IoError.
utils::IoError archive_failure(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return utils::IoError::custom(utils::IoErrorKind::InvalidData,
                                fmt::format("{}: {}", what, text != nullptr ? text : "unknown archive error"));
}

utils::IoError too_large() {
  return utils::IoError::custom(utils::IoErrorKind::InvalidData,
                                fmt::format("certificate bundle exceeds {} bytes", kMaxCertificateArchiveBytes));
}

}  // namespace

std::expected<CertificateBundle, utils::IoError> unpack_certificate_bundle(std::string_view gzip_tar) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return std::unexpected(utils::IoError::custom(utils::IoErrorKind::Other, "cannot create an archive reader"));
  // Exactly gzip around tar: nothing else is a bundle.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // Answered before opening, so empty input gets its own message instead of a libarchive one.
  if (gzip_tar.empty()) {
    return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData, "empty certificate bundle"));
  }
  if (archive_read_open_memory(a.get(), gzip_tar.data(), gzip_tar.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(a.get(), "opening certificate bundle"));
  }

  CertificateBundle bundle;
  // Counts entry data across the whole archive, not per entry, so many small entries reach the
  // limit just as one large entry does.
  std::size_t inflated = 0;
  std::string block(64 * 1024, '\0');
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so only worse results stop the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(archive_failure(a.get(), "reading certificate bundle"));
    // Filter 0 is the last one before the tar reader. For uncompressed input it is not gzip, even
    // though the tar itself parses.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      // A plain tar would be readable, but the bundle is a gzip stream and nothing else.
      return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData, "certificate bundle is not gzip"));
    }
    // This position in the decompressed stream includes headers and padding, which the count of
    // entry data below misses. An archive of very many empty entries is stopped here.
    if (static_cast<std::size_t>(archive_filter_bytes(a.get(), 0)) > kMaxCertificateArchiveBytes) {
      return std::unexpected(too_large());
    }
    const char* raw_path = archive_entry_pathname(entry);
    const std::string_view path = raw_path != nullptr ? raw_path : "";
    std::string* target = nullptr;
    // Links and folders never match, and the path must be equal in full: "./privkey.pem" is
    // skipped.
    if (archive_entry_filetype(entry) == AE_IFREG) {
      if (path == "privkey.pem") target = &bundle.private_key;
      if (path == "bundle.cert") target = &bundle.certificate_chain;
    }
    std::string content;
    // Every entry is read block by block, skipped ones too, so the limit holds for all of them.
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), block.data(), block.size());
      if (n == 0) break;
      if (n < 0) return std::unexpected(archive_failure(a.get(), "reading certificate bundle"));
      inflated += static_cast<std::size_t>(n);
      // Exactly 4194304 bytes, or 64 full blocks, still pass; one byte more fails.
      if (inflated > kMaxCertificateArchiveBytes) return std::unexpected(too_large());
      if (target != nullptr) content.append(block.data(), static_cast<std::size_t>(n));
    }
    // Assigned only after the entry was read completely. A later empty privkey.pem therefore
    // clears an earlier key, and the check below then refuses the bundle.
    if (target != nullptr) *target = std::move(content);  // a later entry replaces the earlier
  }
  if (bundle.private_key.empty()) {
    return std::unexpected(
        utils::IoError::custom(utils::IoErrorKind::InvalidData, "certificate bundle has no private key (privkey.pem)"));
  }
  if (bundle.certificate_chain.empty()) {
    return std::unexpected(utils::IoError::custom(utils::IoErrorKind::InvalidData,
                                                  "certificate bundle has no certificate chain (bundle.cert)"));
  }
  return bundle;
}

}  // namespace vardel::api_client

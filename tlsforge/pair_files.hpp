#pragma once

// The certificate pair as the web server reads it: two files that must match. They are replaced in
// two phases so that a power loss never leaves a new key beside an old certificate: first every
// "<name>.tmp" is written whole and flushed to disk, then each is renamed onto its name, then the
// folder is flushed. Blocking: call it from the blocking pool.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors/io_error.hpp"

namespace vardel::tlsforge {

inline constexpr mode_t kKeyMode = 0600;     // the web server reads its key as root
inline constexpr mode_t kBundleMode = 0644;  // the controller's fault check reads the certificate too

struct PairFile {
  std::string name;  // "private.key"
  std::string_view bytes;
  mode_t mode;
};

// Which path a step failed on, and why.
struct PairFailure {
  std::filesystem::path path;
  utils::IoError error;
};

// "<folder>/<name>.tmp": created or truncated, never through a link (O_NOFOLLOW), its mode set with
// fchmod before anything is written, written whole and fsynced.
std::expected<void, PairFailure> write_tmp(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// rename(from, to); a failure names `to`.
std::expected<void, PairFailure> rename_tmp(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes every file's temp file in order, then renames them in the same order, then fsyncs the
// folder. On a failure the temp files still present are removed.
std::expected<void, PairFailure> replace_files(const std::filesystem::path& folder, const std::vector<PairFile>& files);

// At a start: the "<name>.tmp" files a cut left in `folder` (the key's holds a private key until
// the next renewal would truncate it). Only those names; the count removed. Blocking.
int remove_pair_temporaries(const std::filesystem::path& folder, const std::vector<std::string>& names);

}  // namespace vardel::tlsforge

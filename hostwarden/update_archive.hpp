#pragma once

// The update archive and every check made on it: its metadata (from the archive or from an
// installed folder), the judgement of a new archive against the running installation, the safe
// unpacking into the extraction folder, the tree hash over the unpacked files and the SHA-256 of a
// whole file.
//
// The archive is an xz stream (our own liblzma decoder, with a memory limit) holding a tar archive
// (libarchive, with only the tar format enabled). Unpacking is our own small writer: every path is
// resolved beneath the extraction folder (openat2 RESOLVE_BENEATH, or the same walk one component
// at a time with O_NOFOLLOW on a kernel without openat2), so an archive from outside can never
// write, create or read anything outside its own folder.
//
// Everything here is blocking work (the callers run it on the blocking pool) except
// validate_metadata and the paths; nothing here includes Asio.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hostwarden/http.hpp"
#include "hostwarden/update_util.hpp"
#include "hostwarden/util.hpp"

namespace vardel::hostwarden {

// Most memory the xz decoder may use: a crafted stream that asks for more is refused.
inline constexpr std::uint64_t kXzMemLimit = std::uint64_t{256} * 1024 * 1024;
// Most bytes one archive may unpack to (declared sizes count before anything is written).
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} * 1024 * 1024 * 1024;
// Most entries one archive may hold.
inline constexpr std::uint64_t kMaxArchiveEntries = 100000;
// The metadata scan: entries looked at, and the largest entry whose data it reads.
inline constexpr int kMetadataScanEntries = 10;
inline constexpr std::int64_t kMetadataMaxEntryBytes = 1000;
// Read buffers of the xz decoder and the hashers.
inline constexpr std::size_t kArchiveReadBuffer = 64 * 1024;
inline constexpr std::size_t kHashReadBuffer = 256 * 1024;

// An update's version, product, tree hash and the paths left out of the tree hash.
struct Metadata {
  std::string version;
  std::string product;
  std::string hash;
  std::set<std::string> unhashed;

  bool operator==(const Metadata&) const = default;
};

// "info.json", "version.txt", "product.txt", "hash.txt".
std::set<std::string> metadata_default_unhashed();

// The JSON form: "version", "product", "hash" required strings, "unhashed" an optional array of
// strings (absent: the default set). Unknown keys are ignored; a key given twice, text after the
// object or a wrong shape is JsonError.
std::expected<Metadata, MainError> metadata_from_json(std::string_view text);
// {"version":..,"product":..,"hash":..,"unhashed":[..]}
std::string metadata_to_json(const Metadata& metadata);
// Metadata { version: "1.2.3", product: "P", hash: "..", unhashed: {"hash.txt", ...} }
std::string metadata_debug(const Metadata& metadata);

// The paths in the temporary folder (std::filesystem::temp_directory_path, so TMPDIR moves them):
// "vardel_update" (logs "Temp path to update file: {}" at DEBUG) and "vardel_update.src".
std::filesystem::path get_update_file_path();
std::filesystem::path get_update_source_path();

// Opens one of the update's files in the temporary folder (the archive, the download source file).
// Anyone may create names there, so the file is opened without following a link and without
// cutting it, then refused unless it is a regular file of this service's user with no other name
// (a hard link planted there could name a file elsewhere); only then is it cut to length 0 when
// `truncate` says so. `flags`: the access mode, with O_CREAT to create a missing file.
std::expected<update_util::Fd, MainError> open_update_temp_file(const std::filesystem::path& path, int flags,
                                                                bool truncate = false);

// The metadata scan of an archive read from the descriptor's current position (the descriptor is
// the caller's; it is not closed). IoError for corrupt or unreadable data, JsonError for a bad
// "info.json".
std::expected<Metadata, MainError> metadata_from_archive(int fd);

// The metadata of an installed folder (or the active link): "info.json", else the three text files
// with their white space trimmed; read as it is (empty fields included).
std::expected<Metadata, MainError> read_folder_metadata(const std::filesystem::path& folder);

// The judgement of a new archive: nothing, or the 422 answer (its text logged at ERROR).
std::optional<Response> validate_metadata(const std::optional<std::string>& version, const Metadata& next,
                                          const Metadata& current);

// Unpacks the archive read from the descriptor into `folder` (created when missing). Entries with a
// ".." component, device nodes, FIFOs and sockets are skipped with a WARN; everything else that
// cannot be written beneath the folder fails the job with IoError naming the entry. A stop asked
// through `stop` ends it between two writes (of at most kArchiveReadBuffer bytes, so one large
// entry does not hold it) with IoError kUnpackStopped, leaving what was written so far.
inline constexpr std::string_view kUnpackStopped = "Unpacking stopped: the service is stopping";
std::expected<void, MainError> unpack_archive(int fd, const std::filesystem::path& folder, std::stop_token stop = {});

// One file of the tree hash: its relative path ("/" separated) and where to read it.
struct HashedFile {
  std::string relative;
  std::filesystem::path path;
};

// The walk: regular files and links to regular files inside the folder, minus the unhashed paths,
// sorted by relative path (byte order), then by full path.
std::vector<HashedFile> tree_hash_files(const std::filesystem::path& folder, const std::set<std::string>& unhashed);
// SHA-256 over NUL, path, NUL, content for each file, then the product; 64 lowercase hex digits.
// A stop asked through `stop` ends it between two reads with IoError kHashStopped.
inline constexpr std::string_view kHashStopped = "Hashing stopped: the service is stopping";
std::expected<std::string, MainError> hash_from_file_list(const std::vector<HashedFile>& files,
                                                          std::string_view product, std::stop_token stop = {});
// tree_hash_files, then hash_from_file_list.
std::expected<std::string, MainError> tree_hash(const std::filesystem::path& folder, std::string_view product,
                                                const std::set<std::string>& unhashed, std::stop_token stop = {});

// The file's SHA-256 as 64 lowercase hex digits.
std::expected<std::string, MainError> sha256_file(const std::filesystem::path& path);
// The same over what is left of an open file (read from its current position).
std::expected<std::string, MainError> sha256_file(int fd);

}  // namespace vardel::hostwarden

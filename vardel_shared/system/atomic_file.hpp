#pragma once

// Files that other programs read (the hotspot's configuration, the web server's certificate and
// key, the tunnel's configuration) are replaced whole: the board loses power whenever the tractor
// stops, and a reader must see either the old file or the new one, never a truncated mixture.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "errors/io_error.hpp"

namespace vardel::utils {

struct AtomicWriteOptions {
  // The mode of the new file, applied from its creation (not subject to the umask).
  mode_t mode = 0644;
  // When a regular file is being replaced, give the new one its mode and owner instead, so a
  // root-only file that holds a secret does not turn world-readable.
  bool keep_existing_mode_and_owner = false;
};

// Writes `contents` to a fresh temporary file beside `path` (a unique name, created with
// O_CREAT|O_EXCL|O_NOFOLLOW), flushes it to disk, renames it over `path` and flushes the folder. A
// link at `path` is replaced, never written through. On failure the temporary file is removed and
// `path` is left as it was. Blocking: call it on the blocking pool from the loop.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                                   const AtomicWriteOptions& options = {});

// Removes the temporaries that write_file_atomically leaves beside `path` when the program is
// killed or the power is cut before its rename (".<name>.<16 hex digits>.tmp"); they may hold a
// secret. Every program that writes a file through write_file_atomically calls it for that file at
// its start, before its own first write of `path` (no other writer's temporary can be in flight
// then). Returns how many went.
int remove_atomic_temporaries(const std::filesystem::path& path);

}  // namespace vardel::utils

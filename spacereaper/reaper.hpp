#pragma once

// The clean-up loop: measure the free space of the log folder's file system and, while it is below
// the target, delete the single oldest compressed log found anywhere under the folder, then measure
// and walk again. Nothing is remembered from one pass to the next. Measuring, walking and removing
// are parameters, so that tests drive the loop with a file system of their own.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/stop.hpp"
#include "spacereaper/configuration.hpp"
#include "spacereaper/dir_walk.hpp"
#include "errors/io_error.hpp"

namespace vardel::spacereaper {

inline constexpr int kExitTargetReached = 0;
inline constexpr int kExitNothingToDelete = 1;
inline constexpr int kExitStopped = shell::kExitStopped;  // 101

// Free bytes of the file system holding the path, or the errno of the failure.
using Measure = std::function<std::expected<std::uint64_t, int>(const std::string& path)>;
// Deletes one file kept from the walk.
using Remove = std::function<std::expected<void, utils::IoError>(const HeldFile& file)>;
// Receives each message line (without its line end).
using Output = std::function<void(std::string_view line)>;

struct Seams {
  Measure measure;
  Walk walk;
  Remove remove;
};

// statvfs, dir_walk and unlinkat in the folder the walk held open.
Seams system_seams();

// The real measure: fragment size (f_frsize, the unit POSIX counts blocks in) times the free blocks
// (f_bfree, the super-user's reserve included), saturating at the largest 64-bit value.
std::expected<std::uint64_t, int> measure_free_space(const std::string& path);
std::uint64_t free_space_of(std::uint64_t fragment_size, std::uint64_t free_blocks);

// A compressed log's name: the last extension is "gz" in any case ("a.gz", "b.log.GZ"; not
// "c.gz.1", nor a name that is only ".gz").
bool is_compressed_log_name(std::string_view name);

// Runs the whole tool after the configuration was read: prints the configuration's debug form, then
// the loop. Returns the exit status: 0 when the target is reached, 1 when nothing is left to delete,
// 101 when measuring or a deletion failed.
int run(const Configuration& config, const Seams& seams, const Output& out);

}  // namespace vardel::spacereaper

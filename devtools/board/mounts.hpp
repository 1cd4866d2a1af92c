#pragma once

// The mount code of the development board: puts a folder of our own over each of the board's fixed
// folders inside a private mount namespace, so the unmodified programs find their files there and
// the host stays untouched. Shared by board-ns (./run.sh) and testing::Sandbox.
//
// Every call acts on the calling process's mount namespace and is meant for a process of one thread
// that has unshared (or joined) a namespace whose "/" was made private first: a mount made here
// never reaches the host.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::devtools::board {

// The folders ./run.sh puts its own folders over (under <run>/<path>); /dev keeps its entries.
// /sys/class/thermal holds the processor's thermal zone that the controller samples.
struct BoardFolder {
  std::string_view path;
  bool keep_entries = false;
};
inline constexpr BoardFolder kBoardFolders[] = {
    {"/var/log/ostrand"}, {"/var/lib/ostrand"},   {"/home/rock"}, {"/etc/hostapd"},
    {"/sys/class/gpio"},  {"/sys/class/thermal"}, {"/run/dbus"},  {"/dev", true},
};

// Where board-ns puts <run>/stand-ins in its namespace: the stand-ins' Unix sockets live there, so
// that their paths stay within a socket path's 107 bytes however long the checkout's path is.
// (board-ns only: a Sandbox's sockets lie in its short temp folders.)
inline constexpr std::string_view kStandInSockets = "/run/stand-ins";

struct MountOptions {
  // Bind the target's entries back into the folder before it goes over the target (directories and
  // files by recursive binds, symbolic links copied), so /dev stays usable while a test adds to it.
  bool keep_entries = false;
};

// Gives the folder that stands in for a missing path's nearest existing ancestor (created, empty or
// not); that ancestor is then mounted over with its entries kept and the path made inside.
using StandIn = std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>;

// Makes "/" and everything below it private (recursively) in this mount namespace.
std::expected<void, std::string> make_root_private();

// Brings the loopback interface of this network namespace up.
std::expected<void, std::string> bring_loopback_up();

// Mounts `folder` (an existing folder) over `target` (absolute). A missing target is made without
// touching the host: its nearest existing ancestor (never "/") is mounted over by stand_in(ancestor)
// with its entries kept, and the target is created inside that. The error names the step and the
// operating system's text.
std::expected<void, std::string> mount_over(const std::filesystem::path& folder, const std::filesystem::path& target,
                                            MountOptions options, const StandIn& stand_in);

// Joins the network and mount namespaces that `net_fd` and `mnt_fd` (opened from /proc/<pid>/ns/net
// and .../mnt) refer to (the calling process must have one thread for the mount namespace). Only
// async-signal-safe calls: usable between fork and exec. Descriptors rather than paths: a path names
// whatever process has that id now, and once the namespaces' process has ended its id can be handed
// on to one in the host's namespaces. Returns 0, or the errno of the failed step.
int join_namespaces(int net_fd, int mnt_fd) noexcept;

// "/proc/<pid>/ns/<kind>"
std::string namespace_path(pid_t pid, std::string_view kind);

// Enters a new mount namespace (and a user namespace mapping our ids to root when we are not root),
// makes "/" private and mounts <run>/<path> over each board folder (created as needed), and
// <run>/stand-ins over kStandInSockets. The stand-ins of the ancestors of missing folders (mount
// points only) go under <run>/.board/. For board-ns.
std::expected<void, std::string> enter_board(const std::filesystem::path& run_folder);

// Mounts a /proc of the calling process's PID namespace over /proc, after binding the /proc seen so
// far (the host's pids) to `host_view` (made when missing). For the first process of a new PID
// namespace, in its mount namespace: its processes then read their own pids in /proc, and the host's
// stay readable for messages meant for the host.
std::expected<void, std::string> mount_own_proc(const std::filesystem::path& host_view);

}  // namespace vardel::devtools::board

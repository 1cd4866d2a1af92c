/*
 * Puts run folders over the board's paths by bind mounts, in a mount namespace of the caller's
 * own. enter_board is the main path: it unshares, makes "/" private, then calls mount_over for
 * each board folder and for the sockets folder. mount_over calls itself once when the target is
 * missing, to cover the nearest existing ancestor, and binds last. Errors travel up as text and
 * nothing is rolled back, so mounts made before a failure stay until the namespace ends.
 */
#include "devtools/board/mounts.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vardel::devtools::board {

namespace fs = std::filesystem;

namespace {

std::string os_error(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// MS_REC brings along what is mounted below `from`, such as /dev/pts under /dev; a plain bind
// would show the bare directory there.
std::expected<void, std::string> bind(const fs::path& from, const fs::path& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return std::unexpected("binding " + from.string() + " over " + to.string() + ": " + std::strerror(errno));
  }
  return {};
}

// Binds every entry of `from` into `into` (directories and files by recursive binds over a mount
// point of the same kind, symbolic links copied).
std::expected<void, std::string> keep_entries(const fs::path& from, const fs::path& into) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(os_error("listing", from, ec.value()));
  for (const fs::directory_entry& entry : it) {
    const fs::path dest = into / entry.path().filename();
    // The status of the entry itself, not of what it points to, so a link is copied as a link even
    // when it dangles.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return std::unexpected(os_error("reading", entry.path(), ec.value()));
    if (fs::is_symlink(status)) {
      const fs::path link = fs::read_symlink(entry.path(), ec);
      if (ec) return std::unexpected(os_error("reading the link", entry.path(), ec.value()));
      // A run folder used before still holds the links of the last run, and create_symlink fails
      // on a name that exists. Anything other than a link at `dest` is left alone and ends in that
      // error.
      if (fs::is_symlink(fs::symlink_status(dest, ec))) fs::remove(dest, ec);
      fs::create_symlink(link, dest, ec);
      if (ec) return std::unexpected(os_error("copying the link", dest, ec.value()));
      continue;
    }
    if (fs::is_directory(status)) {
      fs::create_directory(dest, ec);
      if (ec) return std::unexpected(os_error("making the mount point", dest, ec.value()));
    } else if (!fs::exists(fs::symlink_status(dest, ec))) {
      // A file can only be bound over something that is not a directory, so an empty file serves
      // as the mount point. One already there is kept and gets covered by the target's entry.
      const int fd = ::open(dest.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return std::unexpected(os_error("making the mount point", dest, errno));
      ::close(fd);
    }
    if (auto bound = bind(entry.path(), dest); !bound) return bound;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> make_root_private() {
  // A new mount namespace starts with copies of the old one's mounts, and shared ones would pass
  // new mounts on. This has to come after the unshare, or it changes the mounts of the namespace
  // left behind.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(std::string("making / private: ") + std::strerror(errno));
  }
  return {};
}

std::expected<void, std::string> bring_loopback_up() {
  // The socket carries no traffic; the interface ioctls just need a descriptor to act on.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket for lo: ") + std::strerror(errno));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  int result = ::ioctl(fd, SIOCGIFFLAGS, &request);
  if (result == 0) {
    // The flags are read first and added to, because SIOCSIFFLAGS sets the whole word and would
    // clear the others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    result = ::ioctl(fd, SIOCSIFFLAGS, &request);
  }
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (result != 0) return std::unexpected(std::string("bringing lo up: ") + std::strerror(err));
  return {};
}

std::expected<void, std::string> mount_over(const fs::path& folder, const fs::path& target, MountOptions options,
                                            const StandIn& stand_in) {
  if (!target.is_absolute()) return std::unexpected("not an absolute path: " + target.string());
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    fs::path ancestor = target.parent_path();
    while (ancestor != ancestor.root_path() && !fs::exists(ancestor, ec)) ancestor = ancestor.parent_path();
    // Covering "/" itself is refused, so a missing /data/x with no /data ends here, while
    // /etc/hostapd stops at /etc.
    if (ancestor == ancestor.root_path()) {
      return std::unexpected("cannot make " + target.string() + ": its nearest existing folder is /");
    }
    auto ancestor_folder = stand_in(ancestor);
    if (!ancestor_folder) return std::unexpected(ancestor_folder.error());
    // The ancestor exists, so this inner call skips this branch and the recursion is one level
    // deep. Keeping the entries leaves the rest of /etc readable once it is covered.
    if (auto made = mount_over(*ancestor_folder, ancestor, {.keep_entries = true}, stand_in); !made) return made;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(os_error("making", target, ec.value()));
  }
  if (!fs::is_directory(target, ec)) return std::unexpected("not a folder: " + target.string());
  if (options.keep_entries) {
    // Must come before the bind below: afterwards `target` shows `folder`, and the entries to keep
    // are out of reach.
    if (auto kept = keep_entries(target, folder); !kept) return kept;
  }
  return bind(folder, target);
}

int join_namespaces(int net_fd, int mnt_fd) noexcept {
  // When the second setns fails, the process has already moved to the new network namespace.
  if (::setns(net_fd, CLONE_NEWNET) != 0 || ::setns(mnt_fd, CLONE_NEWNS) != 0) return errno;
  return 0;
}

std::string namespace_path(pid_t pid, std::string_view kind) {
  return "/proc/" + std::to_string(pid) + "/ns/" + std::string(kind);
}

namespace {

std::expected<void, std::string> write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The text is buffered and goes out in one write at close, as the id maps require; the check
  // therefore follows the close, where a refusal by the kernel shows up.
  out.close();
  if (!out) return std::unexpected(std::string("writing ") + path);
  return {};
}

}  // namespace

std::expected<void, std::string> enter_board(const fs::path& run_folder) {
  // Read before the unshare: in a new user namespace without a map, both calls return the overflow
  // id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid != 0) {
    // Not root: a user namespace in which we are root gives us our own mount namespace.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::unexpected(std::string("unshare (user and mount namespaces): ") + std::strerror(errno) +
                             ": this machine refuses user namespaces to users (see the kernel settings "
                             "kernel.unprivileged_userns_clone, kernel.apparmor_restrict_unprivileged_userns and "
                             "user.max_user_namespaces), or run as root");
    }
    // Without privileges the kernel refuses gid_map until setgroups is denied, so this comes
    // first. The maps read "inside outside count": "0 1000 1" makes user 1000 root in here.
    if (auto w = write_proc("/proc/self/setgroups", "deny"); !w) return w;
    if (auto w = write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"); !w) return w;
    if (auto w = write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"); !w) return w;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return std::unexpected(std::string("unshare (mount namespace): ") + std::strerror(errno));
  }
  if (auto p = make_root_private(); !p) return p;
  const fs::path run = fs::absolute(run_folder);
  const auto folder_in = [](const fs::path& base, const fs::path& path) -> std::expected<fs::path, std::string> {
    std::error_code ec;
    // Joining an absolute path would replace `base`, so the root is dropped: /tmp/run and /dev
    // give /tmp/run/dev.
    fs::path folder = base / path.relative_path();
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(os_error("making", folder, ec.value()));
    return folder;
  };
  // The ancestors of missing board folders (/etc for /etc/hostapd) get their stand-ins, which hold
  // only mount points, under <run>/.board/, so <run>/ itself holds only what the programs wrote.
  const StandIn stand_in = [run, folder_in](const fs::path& path) { return folder_in(run / ".board", path); };
  for (const BoardFolder& board : kBoardFolders) {
    auto folder = folder_in(run, fs::path(board.path));
    if (!folder) return std::unexpected(folder.error());
    if (auto m = mount_over(*folder, fs::path(board.path), {.keep_entries = board.keep_entries}, stand_in); !m) {
      return m;
    }
  }
  auto sockets = folder_in(run, fs::path("/stand-ins"));
  if (!sockets) return std::unexpected(sockets.error());
  return mount_over(*sockets, fs::path(kStandInSockets), {}, stand_in);
}

std::expected<void, std::string> mount_own_proc(const fs::path& host_view) {
  std::error_code ec;
  fs::create_directories(host_view, ec);
  if (ec) return std::unexpected(os_error("making", host_view, ec.value()));
  // The old /proc has to be bound elsewhere before the new one hides it. That view keeps showing
  // the old pids, since a proc mount belongs to the PID namespace it was made for.
  if (auto bound = bind("/proc", host_view); !bound) return bound;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return std::unexpected(std::string("mounting /proc: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace vardel::devtools::board

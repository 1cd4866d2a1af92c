#pragma once

// A private D-Bus message bus for tests and ./run.sh: Debian's dbus-daemon with a permissive
// configuration, listening on a given Unix socket path, run in the foreground (--nofork
// --print-address) and stopped by its process id. GTest-free: failures throw std::runtime_error.
//
//   DbusDaemon bus(folder / "system_bus_socket");      // waits until the bus prints its address
//   FakeBluez bluez(bus.address());
//
// A test that runs the daemon inside a testing::Sandbox starts kDbusDaemonProgram itself with
// dbus_daemon_arguments() (the configuration file written by write_dbus_daemon_config()).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vardel::devtools::models {

inline constexpr const char* kDbusDaemonProgram = "/usr/bin/dbus-daemon";

// The configuration text: a "system" bus on unix:path=<socket>, anyone may connect, own any name
// and send anything (our stand-ins own org.bluez; the programs under test run as any user).
std::string dbus_daemon_config(const std::filesystem::path& socket_path);
// Writes that text to `file`.
void write_dbus_daemon_config(const std::filesystem::path& file, const std::filesystem::path& socket_path);
// --nofork --print-address --config-file=<file>
std::vector<std::string> dbus_daemon_arguments(const std::filesystem::path& config_file);

class DbusDaemon {
 public:
  // Writes the configuration beside the socket (or in config_folder when given), starts the daemon
  // and waits (at most 10 s) for the address it prints.
  explicit DbusDaemon(std::filesystem::path socket_path, std::filesystem::path config_folder = {});
  ~DbusDaemon();
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  // "unix:path=<socket>,guid=..." as printed.
  const std::string& address() const noexcept { return address_; }
  // "unix:path=<socket>": the address as a client that knows only the socket writes it.
  std::string socket_address() const { return "unix:path=" + socket_path_.string(); }
  pid_t pid() const noexcept { return pid_; }

  // SIGTERM, then waits for it (SIGKILL after 5 s). Idempotent.
  void stop();

 private:
  std::filesystem::path socket_path_;
  std::filesystem::path config_file_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace vardel::devtools::models

/*
 * Runs a private dbus-daemon as a child process for the lifetime of one object. The constructor
 * writes a configuration beside the socket, forks, and reads the daemon's standard output through
 * a pipe until a full line arrives, which becomes the address. Stopping ends and reaps the child,
 * then removes the socket file; the configuration file stays. The text and argument helpers also
 * work alone, for a caller that starts the daemon itself.
 */
#include "devtools/models/dbus_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vardel::devtools::models {

namespace fs = std::filesystem;

std::string dbus_daemon_config(const fs::path& socket_path) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" +
         socket_path.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

void write_dbus_daemon_config(const fs::path& file, const fs::path& socket_path) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << dbus_daemon_config(socket_path);
  // The flush brings a failed open or a full disk to light here, since the stream's destructor
  // would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write the bus configuration " + file.string());
}

std::vector<std::string> dbus_daemon_arguments(const fs::path& config_file) {
  return {"--nofork", "--print-address", "--config-file=" + config_file.string()};
}

DbusDaemon::DbusDaemon(fs::path socket_path, fs::path config_folder) : socket_path_(std::move(socket_path)) {
  if (config_folder.empty()) config_folder = socket_path_.parent_path();
  // A socket /tmp/t/bus gives /tmp/t/bus.conf.
  config_file_ = config_folder / (socket_path_.filename().string() + ".conf");
  std::error_code ec;
  fs::remove(socket_path_, ec);  // a socket left by an earlier run
  write_dbus_daemon_config(config_file_, socket_path_);

  int out[2];
  // Both ends close on exec, but the copy dup2 puts on descriptor 1 does not, so the daemon keeps
  // only its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = dbus_daemon_arguments(config_file_);
  args.insert(args.begin(), kDbusDaemonProgram);
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The bus ends with the thread that made it, however that ends (a stand-in killed with SIGKILL
    // leaves no bus behind that its clients would stay on); a parent gone before this line counts.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    // A caller that waits for its stop signals with sigwait has them blocked; the daemon must not.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);

  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // End of file: the child has exited, for instance with 127 after a failed exec, so there is no
    // need to wait out the deadline.
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto nl = printed.find('\n');
  if (nl == std::string::npos) {
    // A constructor that throws gets no destructor call, so the child is ended here.
    stop();
    throw std::runtime_error("dbus-daemon printed no address for " + socket_path_.string());
  }
  address_ = printed.substr(0, nl);
}

DbusDaemon::~DbusDaemon() { stop(); }

void DbusDaemon::stop() {
  // Besides making a second call harmless, this keeps kill from getting 0 or -1, which address
  // whole groups of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  std::error_code ec;
  fs::remove(socket_path_, ec);
}

}  // namespace vardel::devtools::models

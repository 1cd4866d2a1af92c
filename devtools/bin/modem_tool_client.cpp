// The stand-in for the modem tools: built twice, as mmcli and as nmcli. It hands its own name and
// arguments to the simulated modem (devtools/models/simulated_modem.hpp) over the Unix socket named
// by VARDEL_MODEM_SIM_SOCKET, then prints the model's standard output and standard error and exits
// with its status, so the modem library runs a real child process as on the board. A monitor
// (nmcli -t monitor) prints what the model sends as it comes, until the model closes the connection
// (the network manager went away), or the reader of its output goes away: then it ends with status 0.
//
// Without the variable, or without a model listening, it says so on standard error and exits with
// status 1 (as a tool whose daemon is not running would).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Kept in step with kModemSimSocketEnv of the model; this program links nothing of the project.
constexpr const char* kSocketEnv = "VARDEL_MODEM_SIM_SOCKET";

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int fail(const std::string& tool, const std::string& why) {
  std::fprintf(stderr, "error: %s stand-in: %s\n", tool.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool = argc > 0 ? argv[0] : "mmcli";
  if (const auto slash = tool.rfind('/'); slash != std::string::npos) tool.erase(0, slash + 1);

  const char* path = std::getenv(kSocketEnv);
  if (path == nullptr || *path == '\0') return fail(tool, std::string(kSocketEnv) + " is not set");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) return fail(tool, "socket path too long");
  std::strcpy(addr.sun_path, path);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return fail(tool, std::string("no simulated modem at ") + path + ": " + std::strerror(errno));
  }
  std::string request = tool;
  request.push_back('\0');
  for (int i = 1; i < argc; ++i) {
    request += argv[i];
    request.push_back('\0');
  }
  if (!write_all(fd, request.data(), request.size()) || ::shutdown(fd, SHUT_WR) != 0) {
    return fail(tool, std::string("cannot send the request: ") + std::strerror(errno));
  }

  constexpr std::string_view kStream = "stream\n";
  std::string reply;
  bool stream = false;
  char buf[8192];
  for (;;) {
    if (stream) {
      // A monitor runs for long: it lets go of the standard error it inherited (a reader waiting
      // for its end, such as a test's capture of its parent, is not held), and ends once the
      // reader of its output has gone (the real tool would die at its next line).
      pollfd fds[2] = {{fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
      if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) return 0;
      if (fds[0].revents == 0) continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(tool, std::string("cannot read the reply: ") + std::strerror(errno));
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (!stream && reply.size() >= kStream.size() && reply.starts_with(kStream)) {
      stream = true;
      reply.erase(0, kStream.size());
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
      }
    }
    if (stream) {
      if (!write_all(STDOUT_FILENO, reply.data(), reply.size())) return 1;
      reply.clear();
    }
  }
  ::close(fd);
  if (stream) return 0;

  const auto newline = reply.find('\n');
  int status = 0;
  unsigned long out_size = 0, err_size = 0;
  if (newline == std::string::npos ||
      std::sscanf(reply.substr(0, newline).c_str(), "%d %lu %lu", &status, &out_size, &err_size) != 3 ||
      reply.size() - newline - 1 != out_size + err_size) {
    return fail(tool, "malformed reply from the simulated modem");
  }
  const std::string_view body = std::string_view(reply).substr(newline + 1);
  if (!write_all(STDOUT_FILENO, body.data(), out_size) || !write_all(STDERR_FILENO, body.data() + out_size, err_size)) {
    return 1;
  }
  return status;
}

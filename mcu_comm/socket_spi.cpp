/*
 * Carries SPI transfers over a Unix SOCK_SEQPACKET socket, and chooses between that and the real
 * device by the kind of file at the path. Connecting ends in the same step that wraps a ready-made
 * descriptor, so both ways get a receive timeout. A transfer is a send followed by a blocking
 * receive, with some system errors mapped to the codes the link expects.
 */
#include "mcu_comm/socket_spi.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "reloadable_log/log.hpp"

namespace vardel::mcu_comm {

namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

}  // namespace

// Owns fd from the call on, also on failure, when it is closed here; the caller must not close it
// again.
std::expected<std::unique_ptr<SocketSpi>, std::error_code> SocketSpi::from_fd(int fd,
                                                                              std::chrono::milliseconds reply_timeout) {
  timeval timeout{};
  // 1500 ms becomes 1 s and 500,000 µs. A zero timeout would make the receive wait without limit.
  timeout.tv_sec = reply_timeout.count() / 1000;
  timeout.tv_usec = static_cast<suseconds_t>((reply_timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  return std::unique_ptr<SocketSpi>(new SocketSpi(fd));
}

std::expected<std::unique_ptr<SocketSpi>, std::error_code> SocketSpi::connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL, which the copy below includes.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(errno_code(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_code(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  return from_fd(fd);
}

SocketSpi::~SocketSpi() { ::close(fd_); }

std::expected<void, std::error_code> SocketSpi::transfer(std::span<const std::uint8_t> tx, std::span<std::uint8_t> rx) {
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that would by default end
    // the process.
    sent = ::send(fd_, tx.data(), tx.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EPIPE || errno == ENOTCONN) return std::unexpected(errno_code(ECONNRESET));
    return std::unexpected(errno_code(errno));
  }
  if (static_cast<std::size_t>(sent) != tx.size()) return std::unexpected(errno_code(EPROTO));

  // MSG_TRUNC gives the message's real length, so a longer reply is seen as one.
  ssize_t got;
  do {
    got = ::recv(fd_, rx.data(), rx.size(), MSG_TRUNC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(errno_code(ETIMEDOUT));
    return std::unexpected(errno_code(errno));
  }
  // On this socket type zero means the peer has closed; with an empty rx it could also be a
  // fitting empty reply, so that case goes on to the length check.
  if (got == 0 && !rx.empty()) return std::unexpected(errno_code(ECONNRESET));
  if (static_cast<std::size_t>(got) != rx.size()) return std::unexpected(errno_code(EPROTO));
  return {};
}

std::expected<std::unique_ptr<Spi>, std::error_code> open_spi_device(const std::string& path, std::uint32_t speed_hz) {
  struct stat info {};
  // A failed stat also goes on to SpiDevice, whose own open supplies the error. The speed has no
  // effect on a socket.
  if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    LOG_INFO("mcu_comm::spi", "Opening SPI device: {} @ {}", path, speed_hz);
    auto socket = SocketSpi::connect(path);
    if (!socket) return std::unexpected(socket.error());
    return std::unique_ptr<Spi>(std::move(*socket));
  }
  auto device = SpiDevice::from_path(path, speed_hz);
  if (!device) return std::unexpected(device.error());
  return std::unique_ptr<Spi>(std::move(*device));
}

}  // namespace vardel::mcu_comm

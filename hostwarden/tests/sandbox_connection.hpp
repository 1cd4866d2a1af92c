#pragma once

// A raw TCP connection to the service's port inside a sandbox, from a loopback address of the
// test's choosing, for clients that must send bytes as no ordinary client would (slowly, partly,
// never).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/sandbox.hpp"

namespace vardel::hostwarden::testing {

// A connection to 127.0.0.1:2470 from the given loopback address (no byte sent), made inside the
// sandbox after `prepare` has set the socket's options; -1 when the connection failed.
template <typename Prepare>
int connection_from(const vardel::testing::Sandbox& box, const std::string& from, Prepare prepare) {
  return box.inside([from, prepare] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    prepare(fd);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(2470);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

inline int connection_from(const vardel::testing::Sandbox& box, const std::string& from) {
  return connection_from(box, from, [](int) {});
}

}  // namespace vardel::hostwarden::testing

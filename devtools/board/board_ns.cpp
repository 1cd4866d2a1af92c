// board-ns <run folder> -- <command> [args...]
//
// Runs the command in a mount namespace of its own (plus a user namespace when not root) in which
// <run folder>/<path> lies over each of the board's folders (/var/log/ostrand, /var/lib/ostrand,
// /home/rock, /etc/hostapd, /sys/class/gpio, /sys/class/thermal, /run/dbus, and /dev with its entries
// kept). The network is shared with the host, so a browser reaches port 2470 and redis-cli port 6379.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "devtools/board/mounts.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    std::fprintf(stderr, "usage: board-ns <run folder> -- <command> [args...]\n");
    return 2;
  }
  if (auto entered = vardel::devtools::board::enter_board(argv[1]); !entered) {
    std::fprintf(stderr, "board-ns: %s\n", entered.error().c_str());
    return 125;
  }
  ::execvp(argv[3], argv + 3);
  std::fprintf(stderr, "board-ns: cannot run %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}

// bluez-sim: the stand-in Bluetooth service for ./run.sh. Starts a private dbus-daemon on the
// standard system bus socket (/run/dbus/system_bus_socket, inside run.sh's namespace) and serves
// FakeBluez with the adapter "hci0" on it, printing each registration. Runs until SIGINT or SIGTERM.
//
//   bluez-sim [--socket PATH] [--adapter NAME]...

#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "devtools/models/dbus_daemon.hpp"
#include "devtools/models/fake_bluez.hpp"

namespace {

// Gives upper-case pairs with one space between them: bytes 0x0A, 0xFF become "0A FF". No bytes
// give an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using vardel::devtools::models::DbusDaemon;
  using vardel::devtools::models::FakeBluez;
  std::string socket = "/run/dbus/system_bus_socket";
  std::vector<std::string> adapters;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A flag that comes last, without its value, fails this test and ends in the usage error with
    // status 2.
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--adapter" && i + 1 < argc) {
      adapters.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "bluez-sim: unknown argument\nusage: bluez-sim [--socket PATH] [--adapter NAME]...\n");
      return 2;
    }
  }
  // The default stands in only when no adapter was named: "--adapter hci1" serves hci1 alone, not
  // hci0 as well.
  if (adapters.empty()) adapters.emplace_back("hci0");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the bus and the service exist, so that threads started from here on inherit the
  // mask and a stop signal stays pending for sigwait. Unblocked, its default action would end the
  // process without running the destructors below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    DbusDaemon bus(socket);
    // Needs the daemon's address, so it is built second; it is also destroyed first, while the bus
    // object still exists.
    FakeBluez bluez(bus.address(), adapters);
    bluez.on_event([](const FakeBluez::Event& event) {
      const char* kind = event.kind == FakeBluez::Event::Kind::Register     ? "register"
                         : event.kind == FakeBluez::Event::Kind::Unregister ? "unregister"
                                                                            : "release";
      // The temporary strings behind these c_str() calls live until the printf has returned.
      std::printf("bluez-sim: %s %s on %s from %s%s%s%s\n", kind, event.path.c_str(), event.adapter.c_str(),
                  event.sender.c_str(), event.payload.empty() ? "" : " payload ", hex(event.payload).c_str(),
                  event.problem.empty() ? "" : (" (" + event.problem + ")").c_str());
      // Into a pipe or a file stdout is fully buffered, and lines would otherwise show up late.
      std::fflush(stdout);
    });
    std::printf("bluez-sim: org.bluez on %s\n", bus.address().c_str());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bluez-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}

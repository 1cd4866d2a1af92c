// mcu-sim: serves a simulated MCU on a Unix SOCK_SEQPACKET socket where the board's spidev device
// would be, for rigbridge (whose open_spi_device takes a socket there for the device). Runs until
// SIGINT or SIGTERM.
//
//   mcu-sim [--socket PATH]        PATH defaults to the board's "/dev/spidev3.0"
//
// One controller at a time: a second connection is closed at once, like a locked device. Each
// connection gets a fresh simulated MCU: one message in (a packet or an acknowledgement) goes
// through SimulatedMcu::transfer and its reply goes back. The firmware answers the chip id, the
// hardware version and a reset request (announcing the reset) as the real one does. Its records
// stay bounded: the frames it received are taken after every exchange, and the raw blocks kept
// are few.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "devtools/models/simulated_mcu.hpp"
#include "rigbridge/can_messages/messages.hpp"

namespace {

namespace cm = vardel::rigbridge::can_messages;
using K = cm::MessageKind;
using vardel::devtools::models::SimulatedMcu;
using vardel::mcu_comm::ChannelFrame;

const cm::Bytes8 kChipId{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03};

struct Settings {
  std::string socket = "/dev/spidev3.0";
  // Emulated devices on the MCU's buses (load cells, display, moisture sensor) are configured here
  // when their models exist: their options go beside --socket in parse().
};

int usage(const char* why) {
  std::fprintf(stderr, "mcu-sim: %s\nusage: mcu-sim [--socket PATH]\n", why);
  return 2;
}

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      settings.socket = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// The firmware's side of the configuration channel (7).
void answer_as_firmware(SimulatedMcu& mcu) {
  for (const ChannelFrame& f : mcu.take_frames()) {
    auto m = cm::Messages::try_from(f.frame);
    if (!m || f.channel != 7) continue;
    if (m->is<K::UniqueChipFind>()) {
      mcu.queue_frame({cm::Messages::make<K::UniqueChipId>({.id = kChipId}).encode(), 7});
    } else if (const auto* e = m->get_if<K::ConfigEvent>(); e && e->event_id == cm::ConfigEventId::FindVersion) {
      mcu.queue_frame(
          {cm::Messages::make<K::HardwareVersion>({.controller_version = 412, .expansion_version = 0}).encode(), 7});
    } else if (m->is<K::UniqueChipReset>()) {
      mcu.queue_reset_announcement();
    }
  }
}

std::unique_ptr<SimulatedMcu> fresh_mcu() {
  SimulatedMcu::Options options;
  options.max_recorded_blocks = 64;
  return std::make_unique<SimulatedMcu>(options);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) return usage("unknown argument");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (settings.socket.size() >= sizeof address.sun_path) return usage("socket path too long");
  std::memcpy(address.sun_path, settings.socket.c_str(), settings.socket.size() + 1);
  // A socket left by an earlier run is replaced; any other file at the path is not touched.
  struct stat info {};
  if (::lstat(settings.socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(settings.socket.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    std::fprintf(stderr, "mcu-sim: cannot listen on %s: %s\n", settings.socket.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("mcu-sim: serving a simulated MCU on %s\n", settings.socket.c_str());
  std::fflush(stdout);

  int client = -1;
  std::unique_ptr<SimulatedMcu> mcu;
  std::array<std::uint8_t, 512> in{};
  std::array<std::uint8_t, 512> out{};
  for (;;) {
    pollfd fds[3] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}};
    const int ready = ::poll(fds, client >= 0 ? 3 : 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0 && client >= 0) {
        ::close(accepted);  // busy: like a device another process holds locked
      } else if (accepted >= 0) {
        client = accepted;
        mcu = fresh_mcu();
      }
    }
    if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(client, in.data(), in.size(), 0);
      bool keep = n > 0;
      if (keep) {
        const auto size = static_cast<std::size_t>(n);
        keep = mcu->transfer({in.data(), size}, {out.data(), size}).has_value() &&
               ::send(client, out.data(), size, MSG_NOSIGNAL) == n;
        answer_as_firmware(*mcu);
      }
      if (!keep) {
        ::close(client);
        client = -1;
        mcu.reset();
      }
    }
  }
  if (client >= 0) ::close(client);
  ::close(listener);
  ::unlink(settings.socket.c_str());
  return 0;
}

// mcu-sim: serves a simulated MCU on a Unix SOCK_SEQPACKET socket where the board's spidev device
// would be, for rigbridge (whose open_spi_device takes a socket there for the device). Runs until
// SIGINT or SIGTERM.
//
//   mcu-sim [--socket PATH] [--loadcells FAMILY:COUNT]... [--profile EMPTY:FULL:LOAD:HOLD:UNLOAD:REST]
//           [--silence PHASE:AT:FOR]... [--display] [--moisture] [--fault KIND]... [--faults-held]
//
//   --socket PATH      where to listen; defaults to the board's "/dev/spidev3.0"
//   --loadcells F:N    load cells behind the MCU: canopen:N (nodes 1..N, N <= 12), tolvan:N (modules
//                      1..N of four cells, N <= 3) or j1939:N (addresses 1..N, serial numbers 1001..,
//                      N <= 12); repeatable
//   --profile ...      the cart's total weight (kg, shared evenly by all cells) over a cycle that
//                      repeats: EMPTY for REST seconds, up to FULL over LOAD seconds, FULL for HOLD
//                      seconds, down to EMPTY over UNLOAD seconds (default 2000:12000:80:45:40:45, a
//                      grain cart filled by a combine and emptied into a truck; models/cart_profile.hpp)
//   --silence P:AT:FOR every load cell falls silent for FOR seconds, AT seconds into the profile's
//                      phase P (rest, load, hold or unload), in every cycle: a CAN bus that drops out
//                      for a moment (over 250 ms and the controller takes the cells for offline);
//                      repeatable. FOR "held": once, in the first cycle, until SIGUSR2
//   --display          a digital weight display (it listens only)
//   --moisture         the moisture sensor (process data every 100 ms)
//   --fault KIND       the firmware misbehaves for good (repeatable): chip-id or hardware-version (that
//                      answer, unasked, at every exchange), chip-id-changing or hardware-version-cycling
//                      (the same with another value each time), heartbeat-flap (the heartbeat counter
//                      stands still every other second), checksum (every packet with a wrong checksum,
//                      its acknowledgements right), duplicate (every packet the one before again, roll
//                      count and all), unknown-type (every packet of type 0x42, checksum right)
//   --faults-held      the faults begin at SIGHUP instead of at the start ("mcu-sim: faults begin"), so
//                      that a test first sees the link work
//
// One controller at a time: a second connection is closed at once, like a locked device. Each
// connection gets a fresh simulated MCU with fresh devices (the profile starts over): one message in
// (a packet or an acknowledgement) goes through SimulatedMcu::transfer and its reply goes back. The
// firmware answers the chip id, the hardware version and a reset request (announcing the reset) as
// the real one does. Its records stay bounded over hours: no frame list is kept (the devices see
// every frame), the raw blocks kept are few, and the frames waiting for the controller are at most
// 4096 (the oldest go). SIGUSR1 prints the exchanges (SPI transfers) served since the start, over
// all connections: "mcu-sim: exchanges: N". A held silence (--silence PHASE:AT:held) begins AT
// seconds into PHASE of the first cycle and lasts until SIGUSR2; it is said as it begins and ends
// ("mcu-sim: load cells silent", "mcu-sim: load cells back after S s", S on the cells' clock): a test holds the cells
// silent until it has seen what the controller made of it, which a silence of a set length cannot promise on a loaded
// machine.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devtools/models/cart_profile.hpp"
#include "devtools/models/display_emulator.hpp"
#include "devtools/models/firmware_answers.hpp"
#include "devtools/models/loadcell_emulator.hpp"
#include "devtools/models/moisture_sensor_emulator.hpp"
#include "devtools/models/simulated_mcu.hpp"

namespace {

namespace models = vardel::devtools::models;
using models::SimulatedMcu;

enum class Family : std::uint8_t { CanOpen, Tolvan, J1939 };

struct Bank {
  Family family;
  std::size_t count;  // nodes, modules or cells
};

using Profile = models::CartProfile;

enum class Fault : std::uint8_t {
  ChipId,
  HardwareVersion,
  ChangingChipId,
  CyclingHardwareVersion,
  HeartbeatFlap,
  Checksum,
  Duplicate,
  UnknownType
};
// The heartbeat-flap fault: the counter stands still every other second.
constexpr std::chrono::milliseconds kHeartbeatFlapPeriod{1000};
constexpr std::uint8_t kUnknownPacketType = 0x42;

std::optional<Fault> fault_named(std::string_view name) {
  if (name == "chip-id") return Fault::ChipId;
  if (name == "hardware-version") return Fault::HardwareVersion;
  if (name == "chip-id-changing") return Fault::ChangingChipId;
  if (name == "hardware-version-cycling") return Fault::CyclingHardwareVersion;
  if (name == "heartbeat-flap") return Fault::HeartbeatFlap;
  if (name == "checksum") return Fault::Checksum;
  if (name == "duplicate") return Fault::Duplicate;
  if (name == "unknown-type") return Fault::UnknownType;
  return std::nullopt;
}

struct Settings {
  std::string socket = "/dev/spidev3.0";
  std::vector<Bank> banks;
  Profile profile;
  std::vector<models::CartSilence> silences;
  std::optional<models::CartSilence> held;  // for_s unused: it lasts until SIGUSR2
  bool display = false;
  bool moisture = false;
  std::vector<Fault> faults;
  bool faults_held = false;
};

int usage(std::string_view why) {
  std::fprintf(stderr,
               "mcu-sim: %.*s\nusage: mcu-sim [--socket PATH] [--loadcells canopen|tolvan|j1939:COUNT]... "
               "[--profile EMPTY:FULL:LOAD:HOLD:UNLOAD:REST] [--silence PHASE:AT:FOR]... [--display] [--moisture]\n"
               "       [--fault chip-id|hardware-version|chip-id-changing|hardware-version-cycling|heartbeat-flap|\n"
               "                checksum|duplicate|unknown-type]... [--faults-held]\n"
               "  --profile: the cart's weight in kg and its phases in seconds (default 2000:12000:80:45:40:45:\n"
               "  from 2 t to 12 t over 80 s, held 45 s, back to 2 t over 40 s, 45 s at 2 t)\n"
               "  --silence: the load cells say nothing for FOR seconds from AT seconds into the phase\n"
               "  (rest, load, hold or unload) of every cycle, e.g. unload:10:0.3; FOR held: once, in the first\n"
               "  cycle, until SIGUSR2\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

template <class T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_bank(std::string_view text, Bank& bank) {
  const auto parts = split(text, ':');
  if (parts.size() != 2 || !number(parts[1], bank.count) || bank.count == 0) return false;
  if (parts[0] == "canopen" && bank.count <= 12) {
    bank.family = Family::CanOpen;
  } else if (parts[0] == "tolvan" && bank.count <= 3) {
    bank.family = Family::Tolvan;
  } else if (parts[0] == "j1939" && bank.count <= 12) {
    bank.family = Family::J1939;
  } else {
    return false;
  }
  return true;
}

bool parse_profile(std::string_view text, Profile& profile) {
  const auto parts = split(text, ':');
  if (parts.size() != 6) return false;
  double* fields[] = {&profile.empty,  &profile.full,     &profile.load_s,
                      &profile.hold_s, &profile.unload_s, &profile.rest_s};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!number(parts[i], *fields[i]) || !std::isfinite(*fields[i])) return false;
    if (i >= 2 && *fields[i] < 0.0) return false;  // a phase lasts zero seconds or more
  }
  return true;
}

bool parse_silence(std::string_view text, models::CartSilence& silence, bool& held) {
  const auto parts = split(text, ':');
  if (parts.size() != 3) return false;
  const auto phase = models::cart_phase_named(parts[0]);
  held = parts[2] == "held";
  if (!phase || !number(parts[1], silence.at_s) || (!held && !number(parts[2], silence.for_s))) return false;
  silence.phase = *phase;
  return std::isfinite(silence.at_s) && silence.at_s >= 0.0 &&
         (held || (std::isfinite(silence.for_s) && silence.for_s > 0.0));
}

// The reason the command line is refused, or empty.
std::string parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--socket" && has_value) {
      settings.socket = argv[++i];
    } else if (arg == "--loadcells" && has_value) {
      Bank bank{};
      if (!parse_bank(argv[++i], bank)) return "bad --loadcells value: " + std::string(argv[i]);
      settings.banks.push_back(bank);
    } else if (arg == "--profile" && has_value) {
      if (!parse_profile(argv[++i], settings.profile)) return "bad --profile value: " + std::string(argv[i]);
    } else if (arg == "--silence" && has_value) {
      models::CartSilence silence;
      bool held = false;
      if (!parse_silence(argv[++i], silence, held) || (held && settings.held)) {
        return "bad --silence value: " + std::string(argv[i]);
      }
      if (held) {
        settings.held = silence;
      } else {
        settings.silences.push_back(silence);
      }
    } else if (arg == "--display") {
      settings.display = true;
    } else if (arg == "--moisture") {
      settings.moisture = true;
    } else if (arg == "--fault" && has_value) {
      const auto fault = fault_named(argv[++i]);
      if (!fault) return "bad --fault value: " + std::string(argv[i]);
      settings.faults.push_back(*fault);
    } else if (arg == "--faults-held") {
      settings.faults_held = true;
    } else {
      return "unknown argument: " + std::string(arg);
    }
  }
  return {};
}

// The held silence of one connection's cells: begun when their clock reaches it, ended by SIGUSR2.
struct HeldSilence {
  bool begun = false;
  bool ended = false;
  double began_at = 0.0;  // on the cells' clock
  double last_t = 0.0;    // the cells' clock when last asked
  bool silent() const { return begun && !ended; }
};

// The firmware starts to misbehave.
void begin_faults(SimulatedMcu& mcu, const std::vector<Fault>& faults) {
  for (const Fault fault : faults) {
    switch (fault) {
      case Fault::ChipId:
        mcu.attach(std::make_shared<models::FirmwareRepeats>(models::FirmwareRepeats::chip_id()));
        break;
      case Fault::HardwareVersion:
        mcu.attach(std::make_shared<models::FirmwareRepeats>(models::FirmwareRepeats::hardware_version()));
        break;
      case Fault::ChangingChipId:
        mcu.attach(std::make_shared<models::FirmwareRepeats>(models::FirmwareRepeats::changing_chip_id()));
        break;
      case Fault::CyclingHardwareVersion:
        mcu.attach(std::make_shared<models::FirmwareRepeats>(models::FirmwareRepeats::cycling_hardware_version()));
        break;
      case Fault::HeartbeatFlap:
        mcu.flap_heartbeat(kHeartbeatFlapPeriod);
        break;
      case Fault::Checksum:
        mcu.corrupt_packets(SimulatedMcu::kForever);
        break;
      case Fault::Duplicate:
        mcu.duplicate_packets(SimulatedMcu::kForever);
        break;
      case Fault::UnknownType:
        mcu.unknown_type(kUnknownPacketType, SimulatedMcu::kForever);
        break;
    }
  }
}

// A fresh MCU with the firmware's answers and the devices of the command line. Every cell carries an
// even share of the profile's total weight.
std::unique_ptr<SimulatedMcu> fresh_mcu(const Settings& settings, std::shared_ptr<HeldSilence> held_silence,
                                        bool faults_on) {
  SimulatedMcu::Options options;
  options.max_recorded_blocks = 64;
  options.max_recorded_frames = 0;
  options.max_queued_frames = 4096;
  auto mcu = std::make_unique<SimulatedMcu>(options);
  mcu->attach(std::make_shared<models::FirmwareAnswers>());

  std::vector<std::shared_ptr<models::LoadcellBank>> banks;
  for (const Bank& bank : settings.banks) {
    switch (bank.family) {
      case Family::CanOpen:
        banks.push_back(std::make_shared<models::CanOpenLoadcellEmulator>(bank.count));
        break;
      case Family::Tolvan:
        banks.push_back(std::make_shared<models::TolvanModuleEmulator>(bank.count));
        break;
      case Family::J1939: {
        std::vector<models::J1939LoadcellEmulator::Identity> cells;
        for (std::size_t n = 1; n <= bank.count; ++n) {
          cells.push_back(
              {.serial_number = static_cast<std::uint32_t>(1000 + n), .address = static_cast<std::uint8_t>(n)});
        }
        banks.push_back(std::make_shared<models::J1939LoadcellEmulator>(std::move(cells)));
        break;
      }
    }
  }
  std::size_t cells = 0;
  for (const auto& bank : banks) cells += bank->cells();
  for (const auto& bank : banks) {
    for (std::size_t i = 0; i < bank->cells(); ++i) {
      bank->set_weight(i, [profile = settings.profile, cells](double t) {
        return static_cast<float>(profile.at(t) / static_cast<double>(cells));
      });
    }
    bank->set_silence(
        [profile = settings.profile, silences = settings.silences, held = settings.held, held_silence](double t) {
          held_silence->last_t = t;
          if (held && !held_silence->begun && t >= profile.start_of(held->phase) + held->at_s) {
            held_silence->begun = true;
            held_silence->began_at = t;
            std::printf("mcu-sim: load cells silent\n");
            std::fflush(stdout);
          }
          if (held_silence->silent()) return true;
          for (const auto& silence : silences) {
            if (silence.covers(profile, t)) return true;
          }
          return false;
        });
    mcu->attach(bank);
  }
  if (settings.display) mcu->attach(std::make_shared<models::DisplayEmulator>());
  if (settings.moisture) mcu->attach(std::make_shared<models::MoistureSensorEmulator>());
  if (faults_on) begin_faults(*mcu, settings.faults);
  return mcu;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    usage("simulated MCU on a Unix socket");
    return 0;
  }
  if (const std::string refused = parse(argc, argv, settings); !refused.empty()) return usage(refused);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  sigaddset(&stop_signals, SIGUSR2);
  sigaddset(&stop_signals, SIGHUP);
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
  // Held faults begin at SIGHUP, for this connection's MCU and every later one.
  bool faults_on = !settings.faults_held;
  // The connection's cells', each connection's anew (one thread: the loop below).
  auto held_silence = std::make_shared<HeldSilence>();
  std::unique_ptr<SimulatedMcu> mcu;
  std::uint64_t earlier_exchanges = 0;  // of the connections that ended
  std::array<std::uint8_t, 512> in{};
  std::array<std::uint8_t, 512> out{};
  for (;;) {
    pollfd fds[3] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}};
    const int ready = ::poll(fds, client >= 0 ? 3 : 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      signalfd_siginfo signal{};
      if (::read(signals, &signal, sizeof signal) == sizeof signal && signal.ssi_signo == SIGUSR1) {
        const std::uint64_t now = earlier_exchanges + (mcu ? mcu->records().transfers : 0);
        std::printf("mcu-sim: exchanges: %llu\n", static_cast<unsigned long long>(now));
        std::fflush(stdout);
        continue;
      }
      if (signal.ssi_signo == SIGHUP && settings.faults_held) {
        if (!faults_on) {
          faults_on = true;
          if (mcu) begin_faults(*mcu, settings.faults);
          std::printf("mcu-sim: faults begin\n");
          std::fflush(stdout);
        }
        continue;
      }
      if (signal.ssi_signo == SIGUSR2) {
        if (held_silence->silent()) {
          held_silence->ended = true;
          std::printf("mcu-sim: load cells back after %.3f s\n", held_silence->last_t - held_silence->began_at);
          std::fflush(stdout);
        }
        continue;
      }
      break;
    }
    if (fds[1].revents & POLLIN) {
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0 && client >= 0) {
        ::close(accepted);  // busy: like a device another process holds locked
      } else if (accepted >= 0) {
        client = accepted;
        held_silence = std::make_shared<HeldSilence>();
        mcu = fresh_mcu(settings, held_silence, faults_on);
      }
    }
    if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(client, in.data(), in.size(), 0);
      bool keep = n > 0;
      if (keep) {
        const auto size = static_cast<std::size_t>(n);
        keep = mcu->transfer({in.data(), size}, {out.data(), size}).has_value() &&
               ::send(client, out.data(), size, MSG_NOSIGNAL) == n;
      }
      if (!keep) {
        ::close(client);
        client = -1;
        earlier_exchanges += mcu->records().transfers;
        mcu.reset();
      }
    }
  }
  if (client >= 0) ::close(client);
  ::close(listener);
  ::unlink(settings.socket.c_str());
  return 0;
}

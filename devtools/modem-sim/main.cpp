// modem-sim: serves the simulated modem for ./run.sh, on the socket that the stand-in mmcli and
// nmcli (devtools/bin) find through VARDEL_MODEM_SIM_SOCKET. Runs until SIGINT or SIGTERM.
//
//   modem-sim --socket PATH [--absent] [--index N] [--no-gps] [--fault COMMAND=FAULT]...
//             [--board [--gpio-folder PATH] [--dev-folder PATH] [--board-on] [--board-fault FAULT]
//              [--drop-off-after SECONDS]]
//
// With --board the modem sits behind the simulated board: it is off until the power keeper pulses
// its power line through the sysfs-like GPIO folder (default /sys/class/gpio, which ./run.sh's
// namespace puts on run/sys/class/gpio), its ttyUSB0-3 devices appear in the device folder (default
// /dev, run/dev there) and only then does the stand-in mmcli list it. --board-on starts it running
// (a keeper restarted on a working modem); --drop-off-after switches it off on its own once, that
// many seconds after it first came up. Board faults: status-stuck-off status-stuck-on three-devices
// five-devices missing-direction value-two.
//
// COMMAND: list details sim location signal signal-setup gps-raw gps-nmea gps-rate nm-status nm-ip
// nm-dns nm-monitor; FAULT: no-answer garbage cut missing-key repeated-key dashes nmea-checksum nmea-11-fields
// nmea-gnrmc nmea-void nmea-multibyte-date nmea-none not-found two-modems index-x1.

#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "devtools/models/simulated_board.hpp"
#include "devtools/models/simulated_modem.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "modem-sim: %s\nusage: modem-sim --socket PATH [--absent] [--index N] [--no-gps] "
               "[--fault COMMAND=FAULT]... [--board [--gpio-folder PATH] [--dev-folder PATH] [--board-on] "
               "[--board-fault FAULT] [--drop-off-after SECONDS]]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vardel::devtools;
  std::string socket;
  ModemState state;
  state.track = default_track();
  std::vector<std::pair<ModemCommand, ModemFault>> faults;
  bool board = false;
  BoardOptions board_options;
  board_options.gpio_folder = "/sys/class/gpio";
  board_options.dev_folder = "/dev";
  int drop_off_after = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--socket" && has_value) {
      socket = argv[++i];
    } else if (arg == "--absent") {
      state.present = false;
    } else if (arg == "--no-gps") {
      state.track.clear();
    } else if (arg == "--index" && has_value) {
      const std::string_view v = argv[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), state.index);
      if (ec != std::errc{} || end != v.data() + v.size() || state.index < 0) return usage("bad --index");
    } else if (arg == "--fault" && has_value) {
      const std::string_view v = argv[++i];
      const auto eq = v.find('=');
      if (eq == std::string_view::npos) return usage("--fault takes COMMAND=FAULT");
      const auto command = parse_modem_command(v.substr(0, eq));
      const auto fault = parse_modem_fault(v.substr(eq + 1));
      if (!command || !fault) return usage("unknown command or fault");
      faults.emplace_back(*command, *fault);
    } else if (arg == "--board") {
      board = true;
    } else if (arg == "--gpio-folder" && has_value) {
      board_options.gpio_folder = argv[++i];
    } else if (arg == "--dev-folder" && has_value) {
      board_options.dev_folder = argv[++i];
    } else if (arg == "--board-on") {
      board_options.initially_on = true;
    } else if (arg == "--board-fault" && has_value) {
      const auto fault = parse_board_fault(argv[++i]);
      if (!fault) return usage("unknown board fault");
      board_options.fault = *fault;
    } else if (arg == "--drop-off-after" && has_value) {
      const std::string_view v = argv[++i];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), drop_off_after);
      if (ec != std::errc{} || end != v.data() + v.size() || drop_off_after < 0) return usage("bad --drop-off-after");
    } else {
      return usage("unknown argument");
    }
  }
  if (socket.empty()) return usage("--socket is required");

  // The signals are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SimulatedModem modem(state);
  for (const auto& [command, fault] : faults) modem.set_fault(command, fault);
  std::unique_ptr<SimulatedBoard> the_board;
  std::thread dropper;
  std::atomic<bool> stopping{false};
  if (board) {
    try {
      the_board = std::make_unique<SimulatedBoard>(board_options, &modem);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "modem-sim: cannot set up the board: %s\n", e.what());
      return 1;
    }
    std::printf("modem-sim: board lines in %s, devices in %s\n", board_options.gpio_folder.c_str(),
                board_options.dev_folder.c_str());
    if (drop_off_after >= 0) {
      dropper = std::thread([b = the_board.get(), drop_off_after, &stopping] {
        using namespace std::chrono_literals;
        while (!b->wait_until([&](const SimulatedBoard& s) { return s.modem_on() || stopping.load(); }, 1s)) {
        }
        for (int tenth = 0; tenth < drop_off_after * 10; ++tenth) {
          if (stopping.load()) return;
          std::this_thread::sleep_for(100ms);
        }
        if (stopping.load()) return;
        b->drop_off();
        std::printf("modem-sim: the modem dropped off\n");
        std::fflush(stdout);
      });
    }
  }
  // The socket comes last: once it exists, the board's folders are laid out too (run.sh waits for it).
  try {
    modem.serve(socket);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "modem-sim: %s\n", e.what());
    stopping = true;
    if (dropper.joinable()) dropper.join();
    return 1;
  }
  std::printf("modem-sim: serving the simulated modem on %s (set %s to it)\n", socket.c_str(), kModemSimSocketEnv);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  stopping = true;
  if (dropper.joinable()) dropper.join();
  the_board.reset();
  modem.stop();
  return 0;
}

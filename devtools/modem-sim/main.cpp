// modem-sim: serves the simulated modem for ./run.sh, on the socket that the stand-in mmcli and
// nmcli (devtools/bin) find through VARDEL_MODEM_SIM_SOCKET. Runs until SIGINT or SIGTERM.
//
//   modem-sim --socket PATH [--absent] [--index N] [--no-gps] [--fault COMMAND=FAULT]...
//
// COMMAND: list details sim location signal signal-setup gps-raw gps-nmea gps-rate nm-status nm-ip
// nm-dns; FAULT: no-answer garbage cut missing-key repeated-key dashes nmea-checksum nmea-11-fields
// nmea-gnrmc nmea-void nmea-multibyte-date nmea-none not-found two-modems index-x1.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "devtools/models/simulated_modem.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "modem-sim: %s\nusage: modem-sim --socket PATH [--absent] [--index N] [--no-gps] "
               "[--fault COMMAND=FAULT]...\n",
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
  try {
    modem.serve(socket);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "modem-sim: %s\n", e.what());
    return 1;
  }
  std::printf("modem-sim: serving the simulated modem on %s (set %s to it)\n", socket.c_str(), kModemSimSocketEnv);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  modem.stop();
  return 0;
}

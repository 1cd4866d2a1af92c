#pragma once

// The cellular modem as the modem manager's and network manager's command lines show it, for tests
// and ./run.sh. The model answers the argument vectors of mmcli and nmcli with the replies a real
// modem would give (written from the modem library's key tables), and can be told to misbehave per
// command. It serves them on a Unix socket to the stand-in client (devtools/bin: one program under
// the names mmcli and nmcli), so the production code runs real child processes.
//
// The client finds the socket through kModemSimSocketEnv, a variable of the stand-in only.
//
// Wire format (one request per connection): the client sends the tool's name and its arguments,
// each ended by a NUL byte, then closes its sending side; the model answers
// "<exit status> <stdout bytes> <stderr bytes>\n", the standard output and the standard error,
// and closes the connection. A request the model does not answer (the NoAnswer fault) stays open
// until the client goes away or the model stops. A monitor (nmcli -t monitor), which runs until the
// network manager goes away, is answered "stream\n" and what it prints, and held open the same way:
// the client prints what comes as it comes and ends with status 0 when the model closes it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vardel::devtools {

// The variable that tells the stand-in client where the model listens.
inline constexpr const char* kModemSimSocketEnv = "VARDEL_MODEM_SIM_SOCKET";

// The commands the model tells apart (and can fault one by one).
enum class ModemCommand : std::uint8_t {
  List,         // mmcli -J -L
  Details,      // mmcli -J -m <index>
  Sim,          // mmcli -J -m <index> --sim=<path>
  Location,     // mmcli -J -m <index> --location-get
  Signal,       // mmcli -J -m <index> --signal-get
  SignalSetup,  // mmcli -J -m <index> --signal-setup=1
  GpsRaw,       // mmcli -J -m <index> --location-enable-gps-raw
  GpsNmea,      // mmcli -J -m <index> --location-enable-gps-nmea
  GpsRate,      // mmcli -J -m <index> --location-set-gps-refresh-rate=1
  NmStatus,     // nmcli -t n c
  NmIp,         // nmcli -g IP4.ADDRESS con show <connection>
  NmDns,        // nmcli -g IP4.DNS con show <connection>
  NmMonitor,    // nmcli -t monitor
  Other,        // anything else
};

enum class ModemFault : std::uint8_t {
  None,
  NoAnswer,           // the tool never answers (hangs)
  Garbage,            // bytes that are no JSON
  CutMidJson,         // the reply cut in the middle
  MissingKey,         // one required key left out
  RepeatedKey,        // the top-level member given twice
  DashFields,         // every text value "--" (no values yet)
  NmeaBadChecksum,    // Location: the RMC sentence with a wrong checksum
  Nmea11Fields,       // Location: the RMC sentence cut to 11 fields
  NmeaGnrmc,          // Location: the RMC sentence from the GN talker
  NmeaVoid,           // Location: a void RMC sentence (status V, no position)
  NmeaMultiByteDate,  // Location: a date field holding a multi-byte character
  NmeaNone,           // Location: no RMC sentence at all
  NotFound,           // "error: couldn't find modem", exit status 1
  TwoModems,          // List: two modems listed
  IndexX1,            // List: a modem path ending in x1
};

std::string_view modem_command_name(ModemCommand command) noexcept;  // "list", "details", ...
std::string_view modem_fault_name(ModemFault fault) noexcept;        // "none", "no-answer", ...
std::optional<ModemCommand> parse_modem_command(std::string_view name);
std::optional<ModemFault> parse_modem_fault(std::string_view name);

// One point of the simulated GPS track.
struct GpsPoint {
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
  double speed_knots = 0;
  double course = 0;  // degrees
};

struct ModemState {
  bool present = true;
  int index = 0;
  std::string imei = "867698040123456";
  std::string iccid = "8901260882310000000";
  std::string imsi = "310260123456789";
  std::string apn = "farm.apn";
  std::string apn_user = "cart";
  std::string apn_password = "apn-secret";
  std::string state = "connected";
  // LTE values as the modem prints them ("-65.50"; "--" for none).
  std::string rssi = "-65.50";
  std::string rsrp = "-95.00";
  std::string rsrq = "-11.00";
  std::string snr = "7.20";
  // Each location query reports the next point (round and round); empty: no fix ("--").
  std::vector<GpsPoint> track;
  // UTC time of the first fix, seconds since 1970; each fix is one second later.
  std::int64_t gps_start_unix = 1797163200;  // 2026-12-13 12:00:00
  // False: every fix carries gps_start_unix (a receiver that repeats its last fix).
  bool gps_clock_runs = true;
  // The GPS location sources the set-up commands switch on (--location-enable-gps-raw and
  // --location-enable-gps-nmea). While either is off, every location reports no fix ("--"), as a
  // modem does that lost its set-up and kept its index.
  bool gps_raw_on = true;
  bool gps_nmea_on = true;
  std::string connectivity = "full";          // nmcli -t n c
  std::string ip4_address = "10.64.12.7/30";  // empty: none
  std::vector<std::string> dns = {"10.177.0.34", "10.177.0.210"};
  std::string connection = "ostrandModem";
};

// A small loop around a field, for ./run.sh and tests.
std::vector<GpsPoint> default_track();

struct ToolReply {
  std::string out;
  std::string err;
  int status = 0;
  bool hang = false;    // never answered
  bool stream = false;  // a monitor: out goes at once, and the tool runs on until the model stops

  bool operator==(const ToolReply&) const = default;
};

// The RMC sentence of a fix: "$GPRMC,hhmmss.00,A,ddmm.mmmm,N,dddmm.mmmm,E,s.s,c.c,ddmmyy,,,A*hh"
// with the checksum the NMEA standard asks for.
std::string rmc_sentence(const GpsPoint& point, std::int64_t unix_seconds, std::string_view talker = "GP");
// The XOR of the bytes between "$" and "*", as two upper-case hex digits.
std::string nmea_checksum(std::string_view body);

// How many of the latest calls the model keeps for calls(): a stand-in serves ./run.sh for days,
// and cellwatch alone asks several times a second.
inline constexpr std::size_t kModemCallWindow = 1024;

class SimulatedModem {
 public:
  explicit SimulatedModem(ModemState initial = {}, std::size_t call_window = kModemCallWindow);
  ~SimulatedModem();
  SimulatedModem(const SimulatedModem&) = delete;
  SimulatedModem& operator=(const SimulatedModem&) = delete;

  // The reply to one call of a tool ("mmcli" or "nmcli") with its arguments; records the call.
  ToolReply answer(std::string_view tool, const std::vector<std::string>& args);
  // Which command an argument vector is.
  static ModemCommand classify(std::string_view tool, const std::vector<std::string>& args);

  // Serves the replies on a Unix socket (an old socket file there is replaced) on a thread of its
  // own. Throws std::system_error when the socket cannot be set up.
  void serve(const std::filesystem::path& socket_path);
  // Stops serving: hung requests are closed, the socket file removed. Also done by the destructor.
  void stop();

  void set_fault(ModemCommand command, ModemFault fault);
  void clear_faults();
  void update(const std::function<void(ModemState&)>& change);
  ModemState state() const;
  // The modem goes away (every modem command: "couldn't find modem"; the list is empty) ...
  void vanish();
  // ... and comes back under another index, as after a reset.
  void reappear(int new_index);
  // The modem forgets its GPS set-up under the same index: "--" until it is set up again.
  void lose_gps_setup();

  // The latest calls (at most the call window), oldest first: the tool's name followed by its
  // arguments.
  std::vector<std::vector<std::string>> calls() const;
  // Every call since the start, counted (also those gone from the window): in all, and per command.
  std::size_t total_calls() const;
  std::size_t call_count(ModemCommand command) const;

 private:
  ToolReply reply_for(ModemCommand command, const std::vector<std::string>& args, ModemFault fault);
  void accept_loop();
  void handle(int fd);

  mutable std::mutex mu_;
  ModemState state_;
  std::map<ModemCommand, ModemFault> faults_;
  std::size_t call_window_;
  std::deque<std::vector<std::string>> calls_;  // the latest call_window_ calls
  std::size_t total_calls_ = 0;
  std::map<ModemCommand, std::size_t> counts_;
  std::size_t fix_number_ = 0;

  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  // One thread per connection; a thread that ends leaves its id in finished_, and the acceptor
  // joins it at the next connection, so a long run keeps no dead threads.
  std::mutex workers_mu_;
  std::uint64_t next_worker_ = 0;
  std::map<std::uint64_t, std::thread> workers_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace vardel::devtools

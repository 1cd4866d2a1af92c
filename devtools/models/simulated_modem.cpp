/*
 * Answers mmcli and nmcli command lines from a modem state held in memory, either by direct call
 * or over a Unix socket. A served request passes from accept_loop to a worker thread running
 * handle, which splits it into tool and arguments and calls answer. That records the call,
 * classifies it, looks up the fault set for the command and lets reply_for build the text and
 * damage it if asked. The mutex mu_ guards the state, faults and counters, and workers_mu_ the
 * worker threads. A pipe that becomes readable in stop() ends every blocking poll, so all threads
 * can be joined.
 */
#include "devtools/models/simulated_modem.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modem_control/mmcli_records.hpp"

namespace vardel::devtools {

namespace mm = modem_control::mmcli;

namespace {

// Longest request the model reads (a tool name and a few arguments).
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr const char* kModemPathPrefix = "/org/freedesktop/ModemManager1/Modem/";
constexpr const char* kNoModem = "error: couldn't find modem\n";

struct CommandName {
  ModemCommand command;
  std::string_view name;
};
// Read in both directions, by modem_command_name and parse_modem_command, so a new command needs
// one entry here for its name to survive the round trip.
constexpr CommandName kCommandNames[] = {
    {ModemCommand::List, "list"},
    {ModemCommand::Details, "details"},
    {ModemCommand::Sim, "sim"},
    {ModemCommand::Location, "location"},
    {ModemCommand::Signal, "signal"},
    {ModemCommand::SignalSetup, "signal-setup"},
    {ModemCommand::GpsRaw, "gps-raw"},
    {ModemCommand::GpsNmea, "gps-nmea"},
    {ModemCommand::GpsRate, "gps-rate"},
    {ModemCommand::NmStatus, "nm-status"},
    {ModemCommand::NmIp, "nm-ip"},
    {ModemCommand::NmDns, "nm-dns"},
    {ModemCommand::NmMonitor, "nm-monitor"},
    {ModemCommand::Other, "other"},
};

struct ModemFaultName {
  ModemFault fault;
  std::string_view name;
};
// Also serves both directions; a fault missing from it would be printed as "none".
constexpr ModemFaultName kModemFaultNames[] = {
    {ModemFault::None, "none"},
    {ModemFault::NoAnswer, "no-answer"},
    {ModemFault::Garbage, "garbage"},
    {ModemFault::CutMidJson, "cut"},
    {ModemFault::MissingKey, "missing-key"},
    {ModemFault::RepeatedKey, "repeated-key"},
    {ModemFault::DashFields, "dashes"},
    {ModemFault::NmeaBadChecksum, "nmea-checksum"},
    {ModemFault::Nmea11Fields, "nmea-11-fields"},
    {ModemFault::NmeaGnrmc, "nmea-gnrmc"},
    {ModemFault::NmeaVoid, "nmea-void"},
    {ModemFault::NmeaMultiByteDate, "nmea-multibyte-date"},
    {ModemFault::NmeaNone, "nmea-none"},
    {ModemFault::NotFound, "not-found"},
    {ModemFault::TwoModems, "two-modems"},
    {ModemFault::IndexX1, "index-x1"},
};

// Tells reply_for which replies it may parse and edit as JSON. A command added here also needs a
// key in missing_key_pointer.
bool is_json_command(ModemCommand c) {
  return c == ModemCommand::List || c == ModemCommand::Details || c == ModemCommand::Sim ||
         c == ModemCommand::Location || c == ModemCommand::Signal;
}

std::string sim_path(const ModemState& s) { return fmt::format("/org/freedesktop/ModemManager1/SIM/{}", s.index); }

// Index, access point, IMEI, IMSI and state come from the model; the rest is fixed. "--" is how
// mmcli writes a value that is not there.
mm::ManagedModem details_record(const ModemState& s) {
  mm::ManagedModem r;
  auto& m = r.modem;
  m.dbus_path = fmt::format("{}{}", kModemPathPrefix, s.index);
  auto& g3 = m.threegpp;
  g3.enabled_locks = {"fixed-dialing"};
  g3.eps.initial_bearer.dbus_path = "/org/freedesktop/ModemManager1/Bearer/0";
  // Filled by position: the password stands before the user name, and both are text, so a swap
  // would compile unnoticed.
  g3.eps.initial_bearer.settings = {s.apn, "ipv4v6", s.apn_password, s.apn_user};
  g3.eps.ue_mode_operation = "csps-2";
  g3.imei = s.imei;
  // The operator code is taken as the first six digits, so 001010123456789 gives 001010. A shorter
  // IMSI is used whole.
  g3.operator_code = s.imsi.substr(0, std::min<std::size_t>(6, s.imsi.size()));
  g3.operator_name = "Simulated Carrier";
  g3.pco = "--";
  g3.registration_state = "home";
  g3.packet_service_state = "attached";
  m.cdma = {"--", "--", "--", "--", "--", "--", "--"};
  auto& g = m.generic;
  g.access_technologies = {"lte"};
  g.bearers = {"/org/freedesktop/ModemManager1/Bearer/1"};
  g.carrier_configuration = "default";
  g.carrier_configuration_revision = "--";
  g.current_bands = {"eutran-2", "eutran-4", "eutran-12"};
  g.current_capabilities = {"gsm-umts, lte"};
  g.current_modes = "allowed: 3g, 4g; preferred: 4g";
  g.device = "/sys/devices/platform/usb/1-1";
  g.device_identifier = "5f3a2c";
  g.drivers = {"option", "qmi_wwan"};
  g.equipment_identifier = s.imei;
  g.hardware_revision = "10000";
  g.manufacturer = "Simulated";
  g.model = "LTE Module";
  g.plugin = "generic";
  g.ports = {"cdc-wdm0 (qmi)", "ttyUSB1 (gps)", "ttyUSB2 (at)", "wwan0 (net)"};
  g.power_state = "on";
  g.primary_port = "cdc-wdm0";
  g.revision = "SIM01A01";
  g.signal_quality = {"yes", "67"};
  g.sim = sim_path(s);
  g.state = s.state;
  g.state_failed_reason = "--";
  g.supported_bands = g.current_bands;
  g.supported_capabilities = g.current_capabilities;
  g.supported_ip_families = {"ipv4", "ipv6", "ipv4v6"};
  g.supported_modes = {"allowed: 3g, 4g; preferred: 4g"};
  g.unlock_required = "sim-pin2";
  g.unlock_retries = {"sim-pin (3)", "sim-puk (10)"};
  g.physdev = "/sys/devices/platform/usb/1-1";
  g.primary_sim_slot = "--";
  return r;
}

mm::SimCard sim_record(const ModemState& s) {
  mm::SimCard r;
  // The same sim_path as in the details reply, so a client that follows the path from there finds
  // a matching record.
  r.sim.dbus_path = sim_path(s);
  auto& p = r.sim.properties;
  p.emergency_numbers = {"911", "112"};
  p.iccid = s.iccid;
  p.imsi = s.imsi;
  p.operator_code = s.imsi.substr(0, std::min<std::size_t>(6, s.imsi.size()));
  p.operator_name = "Simulated Carrier";
  p.active = "yes";
  p.sim_type = "physical";
  return r;
}

mm::ModemSignal signal_record(const ModemState& s) {
  mm::ModemSignal r;
  auto& sig = r.modem.signal;
  sig.cdma1x = {"--", "--", "--"};
  sig.evdo = {"--", "--", "--", "--", "--"};
  sig.gsm = {"--", "--"};
  // LTE alone carries values from the model, in the order RSRP, RSRQ, RSSI, SNR; the other radio
  // technologies read as absent.
  sig.lte = {s.rsrp, s.rsrq, s.rssi, s.snr, "--"};
  sig.refresh.rate = "1";
  sig.umts = {"--", "--", "--", "--"};
  return r;
}

// Turns decimal degrees into the NMEA form of degrees followed by minutes. 48.1173 with two digits
// gives 48 and 0.1173 * 60 = 7.038, hence "4807.0380"; 11.516667 with three gives "01131.0000".
// The sign is dropped, and the callers add the hemisphere letter.
std::string nmea_degrees(double value, int degree_digits) {
  const double a = std::fabs(value);
  const double whole = std::floor(a);
  const double minutes = (a - whole) * 60.0;
  return fmt::format("{:0{}d}{:07.4f}", static_cast<int>(whole), degree_digits, minutes);
}

std::string gga_sentence(const GpsPoint& p, std::int64_t unix_seconds) {
  // The second modulo keeps times before 1970 in range: -1 gives 86399, which is 23:59:59.
  const auto tod = date::hh_mm_ss<std::chrono::seconds>(std::chrono::seconds(((unix_seconds % 86400) + 86400) % 86400));
  const std::string body =
      fmt::format("GPGGA,{:02}{:02}{:02}.00,{},{},{},{},1,08,0.9,212.4,M,47.0,M,,", tod.hours().count(),
                  tod.minutes().count(), tod.seconds().count(), nmea_degrees(p.latitude, 2), p.latitude < 0 ? 'S' : 'N',
                  nmea_degrees(p.longitude, 3), p.longitude < 0 ? 'W' : 'E');
  // The checksum covers the text between "$" and "*", without either sign.
  return "$" + body + "*" + nmea_checksum(body);
}

// Every text leaf of the tree becomes "--".
void dash_all(nlohmann::json& node) {
  if (node.is_string()) {
    node = "--";
  } else if (node.is_structured()) {
    // Objects and arrays keep their shape, keys and number of elements; numbers, booleans and
    // nulls are left as they are.
    for (auto& child : node) dash_all(child);
  }
}

// Names one key per JSON command for the missing-key fault. Each path has to exist in the reply
// that reply_for builds, because the key is removed through its parent.
const char* missing_key_pointer(ModemCommand c) {
  switch (c) {
    case ModemCommand::List:
      return "/modem-list";
    case ModemCommand::Details:
      return "/modem/generic/model";
    case ModemCommand::Sim:
      return "/sim/properties/iccid";
    case ModemCommand::Location:
      return "/modem/location/gps/nmea";
    case ModemCommand::Signal:
      return "/modem/signal/lte/snr";
    default:
      return "";
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // client that has gone away into an error return; otherwise SIGPIPE could end the whole
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view modem_command_name(ModemCommand command) noexcept {
  for (const auto& e : kCommandNames) {
    if (e.command == command) return e.name;
  }
  return "other";
}

std::string_view modem_fault_name(ModemFault fault) noexcept {
  for (const auto& e : kModemFaultNames) {
    if (e.fault == fault) return e.name;
  }
  return "none";
}

std::optional<ModemCommand> parse_modem_command(std::string_view name) {
  for (const auto& e : kCommandNames) {
    if (e.name == name) return e.command;
  }
  return std::nullopt;
}

std::optional<ModemFault> parse_modem_fault(std::string_view name) {
  for (const auto& e : kModemFaultNames) {
    if (e.name == name) return e.fault;
  }
  return std::nullopt;
}

std::vector<GpsPoint> default_track() {
  // Round a field's edge at about 10 km/h (5.4 knots), one fix per second.
  std::vector<GpsPoint> track;
  constexpr double kLat = 48.117300, kLon = 11.516667;
  for (int i = 0; i < 60; ++i) {
    // Steps of 6 degrees, anticlockwise from the easternmost point. At i = 0 the course is 0, due
    // north; at i = 15 the position is the northernmost one and the course 360 - 90 = 270, due
    // west. The outer fmod turns 360 into 0.
    const double angle = 2.0 * M_PI * i / 60.0;
    track.push_back(GpsPoint{kLat + 0.0008 * std::sin(angle), kLon + 0.0012 * std::cos(angle), 5.4,
                             std::fmod(360.0 - angle * 180.0 / M_PI, 360.0)});
  }
  return track;
}

std::string nmea_checksum(std::string_view body) {
  unsigned sum = 0;
  // The cast stops bytes above 0x7F from being sign-extended, which would yield more than two hex
  // digits. "AB" gives 0x41 ^ 0x42, printed as "03".
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  return fmt::format("{:02X}", sum);
}

// reply_for cuts this sentence by position: it relies on a two-letter talker, a nine-character
// time after the first comma, and a six-digit date followed by the first run of three commas. A
// change of layout has to be carried over there.
std::string rmc_sentence(const GpsPoint& p, std::int64_t unix_seconds, std::string_view talker) {
  const date::sys_seconds t{std::chrono::seconds(unix_seconds)};
  // Rounds down to the start of the day, also before 1970, so the time of day left over is not
  // negative.
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{t - day};
  const std::string body = fmt::format(
      "{}RMC,{:02}{:02}{:02}.00,A,{},{},{},{},{:.1f},{:.1f},{:02}{:02}{:02},,,A", talker, tod.hours().count(),
      tod.minutes().count(), tod.seconds().count(), nmea_degrees(p.latitude, 2), p.latitude < 0 ? 'S' : 'N',
      nmea_degrees(p.longitude, 3), p.longitude < 0 ? 'W' : 'E', p.speed_knots, p.course,
      static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()) % 100);
  return "$" + body + "*" + nmea_checksum(body);
}

// ---------------------------------------------------------------------------------------------

SimulatedModem::SimulatedModem(ModemState initial, std::size_t call_window)
    : state_(std::move(initial)), call_window_(call_window) {}

// The threads use this object's members, so they have to be joined before those go.
SimulatedModem::~SimulatedModem() { stop(); }

// Matches the argument forms by position and exact text, apart from the modem index, the value
// after --sim= and the connection name. The argument counts checked here are what allows reply_for
// to read args[2] and args[4] without a test of its own.
ModemCommand SimulatedModem::classify(std::string_view tool, const std::vector<std::string>& args) {
  if (tool == "mmcli") {
    if (args.size() == 2 && args[0] == "-J" && args[1] == "-L") return ModemCommand::List;
    // The size test comes first and protects the element reads behind it.
    if (args.size() < 3 || args[0] != "-J" || args[1] != "-m") return ModemCommand::Other;
    if (args.size() == 3) return ModemCommand::Details;
    if (args.size() != 4) return ModemCommand::Other;
    const std::string& a = args[3];
    if (a.starts_with("--sim=")) return ModemCommand::Sim;
    if (a == "--location-get") return ModemCommand::Location;
    if (a == "--signal-get") return ModemCommand::Signal;
    if (a == "--signal-setup=1") return ModemCommand::SignalSetup;
    if (a == "--location-enable-gps-raw") return ModemCommand::GpsRaw;
    if (a == "--location-enable-gps-nmea") return ModemCommand::GpsNmea;
    if (a == "--location-set-gps-refresh-rate=1") return ModemCommand::GpsRate;
    return ModemCommand::Other;
  }
  if (tool == "nmcli") {
    if (args == std::vector<std::string>{"-t", "n", "c"}) return ModemCommand::NmStatus;
    if (args == std::vector<std::string>{"-t", "monitor"}) return ModemCommand::NmMonitor;
    if (args.size() == 5 && args[0] == "-g" && args[2] == "con" && args[3] == "show") {
      if (args[1] == "IP4.ADDRESS") return ModemCommand::NmIp;
      if (args[1] == "IP4.DNS") return ModemCommand::NmDns;
    }
  }
  return ModemCommand::Other;
}

// Holds mu_ from recording to the finished reply, so parallel requests see one consistent state
// and each GPS fix number is handed out once.
ToolReply SimulatedModem::answer(std::string_view tool, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  std::vector<std::string> call{std::string(tool)};
  call.insert(call.end(), args.begin(), args.end());
  // Keeps the latest call_window_ calls. With 0 no call text is kept, while the totals and counts
  // per command still rise.
  if (call_window_ > 0) {
    if (calls_.size() >= call_window_) calls_.pop_front();
    calls_.push_back(std::move(call));
  }
  ++total_calls_;
  const ModemCommand command = classify(tool, args);
  ++counts_[command];
  // Looking a fault up does not use it up: it applies to each call of that command until set_fault
  // or clear_faults changes it.
  const auto it = faults_.find(command);
  return reply_for(command, args, it == faults_.end() ? ModemFault::None : it->second);
}

// Expects the caller to hold mu_, as it reads the state and also changes it: GPS commands set
// flags and location requests advance the fix number. Faults that replace the reply come first,
// those that alter its content act while it is built, and those that damage the text come last.
ToolReply SimulatedModem::reply_for(ModemCommand command, const std::vector<std::string>& args, ModemFault fault) {
  ModemState& s = state_;
  if (fault == ModemFault::NoAnswer) return ToolReply{{}, {}, 0, true};
  if (fault == ModemFault::NotFound) {
    // The connection queries report a missing profile with status 10; the remaining commands
    // report a missing modem with status 1.
    if (command == ModemCommand::NmStatus || command == ModemCommand::NmIp || command == ModemCommand::NmDns) {
      return ToolReply{{}, fmt::format("Error: {} - no such connection profile.\n", s.connection), 10};
    }
    return ToolReply{{}, kNoModem, 1};
  }
  // The modem commands need the modem, under the index asked for.
  const bool modem_command = command != ModemCommand::List && command != ModemCommand::NmStatus &&
                             command != ModemCommand::NmIp && command != ModemCommand::NmDns &&
                             command != ModemCommand::NmMonitor && command != ModemCommand::Other;
  // The index is compared as text, so after reappear() with a new index, requests under the old
  // one fail as if the modem were gone.
  if (modem_command && (!s.present || args[2] != std::to_string(s.index))) return ToolReply{{}, kNoModem, 1};

  ToolReply reply;
  switch (command) {
    case ModemCommand::List: {
      mm::ModemMetaData list;
      // Without a modem the list is empty and the call still succeeds, unlike the commands that
      // name a modem.
      if (s.present) {
        if (fault == ModemFault::IndexX1) {
          // A path that ends in something other than a number.
          list.modem_list = {std::string(kModemPathPrefix) + "x1"};
        } else {
          list.modem_list = {fmt::format("{}{}", kModemPathPrefix, s.index)};
          if (fault == ModemFault::TwoModems)
            list.modem_list.push_back(fmt::format("{}{}", kModemPathPrefix, s.index + 1));
        }
      }
      reply.out = modem_control::write_mmcli_reply(list);
      break;
    }
    case ModemCommand::Details:
      reply.out = modem_control::write_mmcli_reply(details_record(s));
      break;
    case ModemCommand::Sim:
      reply.out = modem_control::write_mmcli_reply(sim_record(s));
      break;
    case ModemCommand::Signal:
      reply.out = modem_control::write_mmcli_reply(signal_record(s));
      break;
    case ModemCommand::Location: {
      mm::ModemLocation loc;
      auto& l = loc.modem.location;
      // The IMSI's first three digits serve as country code and the next three as network code:
      // 001010... gives 001 and 010. The network code is "--" if there are fewer than six digits.
      l.threegpp = {"0A1B2C3", "--", s.imsi.substr(0, 3), s.imsi.size() >= 6 ? s.imsi.substr(3, 3) : "--", "00A1"};
      l.cdma_bs = {"--", "--"};
      l.gps.altitude = "--";
      l.gps.latitude = "--";
      l.gps.longitude = "--";
      l.gps.utc = "--";
      // Both GPS sources must have been switched on. Until then the coordinates stay "--" and no
      // sentence is added, though the command succeeds.
      if (!s.track.empty() && s.gps_raw_on && s.gps_nmea_on) {
        // Each location request moves one point along the track and starts again at its end: with
        // 60 points, fix 60 is point 0.
        const GpsPoint& p = s.track[fix_number_ % s.track.size()];
        // One second per fix when the clock runs; otherwise the time stands still while the
        // position moves on.
        const std::int64_t t = s.gps_start_unix + (s.gps_clock_runs ? static_cast<std::int64_t>(fix_number_) : 0);
        ++fix_number_;
        l.gps.altitude = "212.400000";
        l.gps.latitude = fmt::format("{:.6f}", p.latitude);
        l.gps.longitude = fmt::format("{:.6f}", p.longitude);
        std::string rmc = rmc_sentence(p, t, fault == ModemFault::NmeaGnrmc ? "GN" : "GP");
        // "$GPRMC," is seven characters long, so this takes the time, such as 120000.00. It is
        // read before a fault below alters the sentence.
        l.gps.utc = rmc.substr(7, 9);
        switch (fault) {
          case ModemFault::NmeaBadChecksum:
            // Puts 00 in place of the checksum, or FF where 00 happens to be the right one, so the
            // result never matches.
            rmc.replace(rmc.size() - 2, 2, rmc.ends_with("00") ? "FF" : "00");
            break;
          case ModemFault::Nmea11Fields: {
            std::size_t pos = 0;
            // Ends just past the eleventh comma; the resize then cuts that comma and everything
            // after it, the checksum included.
            for (int i = 0; i < 11; ++i) pos = rmc.find(',', pos) + 1;
            rmc.resize(pos - 1);  // fields 0..10
            break;
          }
          case ModemFault::NmeaVoid: {
            // Keeps the time and date but empties position, speed and course. The checksum is
            // computed afresh, so the status V is what tells a reader that there is no fix.
            const std::string body =
                fmt::format("GPRMC,{},V,,,,,,,{},,,N", rmc.substr(7, 9), rmc.substr(rmc.find(",,,") - 6, 6));
            rmc = "$" + body + "*" + nmea_checksum(body);
            break;
          }
          case ModemFault::NmeaMultiByteDate: {
            const std::size_t date_at = rmc.find(",,,") - 6;
            // Two bytes replace two digits, so the field is still six bytes long but five
            // characters, and cutting it at the usual offsets has to cope with that.
            rmc.replace(date_at + 2, 2, "\xc3\xa9");  // ddmmyy with an e-acute in place of mm
            break;
          }
          default:
            break;
        }
        // Built from the same point and time as the RMC sentence, so the two agree.
        l.gps.nmea.push_back(gga_sentence(p, t));
        // This fault leaves out the RMC sentence alone; the other two are still sent, so the list
        // is not empty.
        if (fault != ModemFault::NmeaNone) l.gps.nmea.push_back(rmc);
        l.gps.nmea.push_back("$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39");
      }
      reply.out = modem_control::write_mmcli_reply(loc);
      break;
    }
    case ModemCommand::SignalSetup:
      reply.out = "successfully setup signal quality refresh rate\n";
      break;
    // The two commands set separate flags, which last until lose_gps_setup or update clears them.
    case ModemCommand::GpsRaw:
    case ModemCommand::GpsNmea:
      (command == ModemCommand::GpsRaw ? s.gps_raw_on : s.gps_nmea_on) = true;
      reply.out = "successfully setup location gathering\n";
      break;
    case ModemCommand::GpsRate:
      reply.out = "successfully set GPS refresh rate\n";
      break;
    case ModemCommand::NmStatus:
      reply.out = s.connectivity + "\n";
      break;
    case ModemCommand::NmIp:
    case ModemCommand::NmDns: {
      // The profile name is checked before the modem's presence, so an unknown name is an error
      // even when the modem is away.
      if (args[4] != s.connection) {
        return ToolReply{{}, fmt::format("Error: {} - no such connection profile.\n", args[4]), 10};
      }
      // The profile outlives the modem: without it the query succeeds with an empty line.
      if (!s.present) {
        reply.out = "\n";
      } else if (command == ModemCommand::NmIp) {
        reply.out = s.ip4_address + "\n";
      } else {
        std::string joined;
        for (const auto& d : s.dns) joined += (joined.empty() ? "" : " | ") + d;
        reply.out = joined + "\n";
      }
      break;
    }
    case ModemCommand::NmMonitor:
      // The simulated network does not change on its own: the monitor has nothing to print until
      // the network manager (the model) goes away.
      reply.stream = true;
      break;
    case ModemCommand::Other:
      // Returns ahead of the text faults below, so an unsupported call keeps its error text under
      // those.
      return ToolReply{{}, "error: unsupported arguments for the simulated modem\n", 1};
  }

  const bool json = is_json_command(command);
  // Works on the finished text, so one switch serves all commands. Faults already dealt with above
  // fall to the default.
  switch (fault) {
    case ModemFault::Garbage:
      // Holds bytes that are not valid UTF-8 as well as unbalanced braces, so it tests both
      // decoding and parsing.
      reply.out = "\x1b[1mnot json \xff\xfe}{\n";
      break;
    case ModemFault::CutMidJson:
      reply.out.resize(reply.out.size() / 2);
      break;
    case ModemFault::MissingKey:
      if (json) {
        auto tree = nlohmann::json::parse(reply.out);
        const nlohmann::json::json_pointer ptr(missing_key_pointer(command));
        // Removing the key through its parent leaves its neighbours in place: for the signal reply
        // snr goes and the other LTE values stay.
        tree[ptr.parent_pointer()].erase(ptr.back());
        reply.out = tree.dump();
      } else {
        reply.out.clear();
      }
      break;
    case ModemFault::RepeatedKey:
      if (json) {
        // Strips the outer braces by position and joins the content to itself: {"a":1} becomes
        // {"a":1,"a":1}. The text must still end in the brace here, which is why the line break is
        // added after the switch.
        const std::string body = reply.out.substr(1, reply.out.size() - 2);
        reply.out = "{" + body + "," + body + "}";
      } else {
        reply.out += reply.out;
      }
      break;
    case ModemFault::DashFields:
      if (json) {
        auto tree = nlohmann::json::parse(reply.out);
        dash_all(tree);
        reply.out = tree.dump();
      } else {
        reply.out = "--\n";
      }
      break;
    default:
      break;
  }
  // The tool ends its JSON with a line break, as a reader of its output expects.
  if (json && fault != ModemFault::CutMidJson && fault != ModemFault::Garbage) reply.out += '\n';
  return reply;
}

// A command has at most one fault, and a new one replaces the old. None removes the entry.
void SimulatedModem::set_fault(ModemCommand command, ModemFault fault) {
  std::lock_guard lock(mu_);
  if (fault == ModemFault::None) {
    faults_.erase(command);
  } else {
    faults_[command] = fault;
  }
}

void SimulatedModem::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// The callback runs with mu_ held, so several fields change as one step for other threads. It must
// not call this object's locking methods, or it would block itself.
void SimulatedModem::update(const std::function<void(ModemState&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
}

ModemState SimulatedModem::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void SimulatedModem::vanish() {
  std::lock_guard lock(mu_);
  // Just the presence changes; index, track and GPS flags are kept for reappear().
  state_.present = false;
}

void SimulatedModem::lose_gps_setup() {
  std::lock_guard lock(mu_);
  state_.gps_raw_on = false;
  state_.gps_nmea_on = false;
}

// Leaves the GPS flags as they were. To play a modem that comes back without its setup, call
// lose_gps_setup() as well.
void SimulatedModem::reappear(int new_index) {
  std::lock_guard lock(mu_);
  state_.present = true;
  state_.index = new_index;
}

std::vector<std::vector<std::string>> SimulatedModem::calls() const {
  std::lock_guard lock(mu_);
  return {calls_.begin(), calls_.end()};
}

std::size_t SimulatedModem::total_calls() const {
  std::lock_guard lock(mu_);
  return total_calls_;
}

std::size_t SimulatedModem::call_count(ModemCommand command) const {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(command);
  return it == counts_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------
// Serving

void SimulatedModem::serve(const std::filesystem::path& socket_path) {
  // A descriptor of 0 or more marks the server as running; stop() sets it back to -1, after which
  // serve may be called again.
  if (listen_fd_ >= 0) throw std::system_error(EBUSY, std::generic_category(), "simulated modem already serving");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // A length equal to the array size is refused too, since the terminating zero needs a place.
  if (path.size() >= sizeof(addr.sun_path)) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::error_code ignored;
  // A socket file left by an earlier run would make bind fail. An error here is ignored because
  // bind then reports the problem.
  std::filesystem::remove(socket_path, ignored);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind/listen " + path);
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  // The members are set once every system call has succeeded, so a failed serve leaves the object
  // stopped. The thread starts last because it reads these members and the pipe without a lock.
  listen_fd_ = fd;
  socket_path_ = socket_path;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Does nothing if not serving. The order matters: wake the threads, join the acceptor so that no
// new worker can appear, join the workers, and close the descriptors when nobody polls them any
// more.
void SimulatedModem::stop() {
  if (listen_fd_ < 0) return;
  // The byte is never read: the pipe stays readable for every thread that polls it.
  const char byte = 0;
  while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::map<std::uint64_t, std::thread> workers;
  {
    std::lock_guard lock(workers_mu_);
    // The threads are moved out and joined without the lock, because each worker takes workers_mu_
    // to report its end and would otherwise wait for this thread for ever.
    workers.swap(workers_);
    finished_.clear();
  }
  for (auto& [id, t] : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  listen_fd_ = -1;
  stop_pipe_[0] = stop_pipe_[1] = -1;
  std::error_code ignored;
  std::filesystem::remove(socket_path_, ignored);
}

void SimulatedModem::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop signal is looked at first, so a connection that arrives at the same moment is not
    // accepted.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Held until the new thread is in the map, so even a very short worker cannot report its id
    // before its entry exists. Finished threads are joined here, at the next connection, which
    // keeps the map from growing with every request served.
    std::lock_guard lock(workers_mu_);
    for (const std::uint64_t id : finished_) {
      const auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      it->second.join();  // it has already left handle(): only its return is left
      workers_.erase(it);
    }
    finished_.clear();
    const std::uint64_t id = next_worker_++;
    workers_.emplace(id, std::thread([this, conn, id] {
                       handle(conn);
                       std::lock_guard done(workers_mu_);
                       finished_.push_back(id);
                     }));
  }
}

// Serves one request per connection and owns fd, which is closed on every path out.
void SimulatedModem::handle(int fd) {
  std::string request;
  std::array<char, 4096> buf{};
  bool complete = false;
  // A request is complete when the client closes its sending side. One that grows past the limit
  // first, or is interrupted by stop(), is dropped without a reply.
  while (!complete && request.size() <= kMaxRequestBytes) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    request.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (!complete || request.empty()) {
    ::close(fd);
    return;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Each part ends with a zero byte: "mmcli\0-J\0-L\0" gives three parts. Empty arguments are
  // kept, and text after the last zero byte is ignored.
  for (std::size_t nul; (nul = request.find('\0', start)) != std::string::npos; start = nul + 1) {
    parts.push_back(request.substr(start, nul - start));
  }
  if (parts.empty()) {
    ::close(fd);
    return;
  }
  const std::string tool = parts.front();
  parts.erase(parts.begin());
  const ToolReply reply = answer(tool, parts);
  // A stream begins with the word "stream" instead of the line of numbers, as its length is not
  // known in advance.
  if (reply.stream && !write_all(fd, "stream\n" + reply.out)) {
    ::close(fd);
    return;
  }
  if (reply.hang || reply.stream) {
    // No answer (or a monitor that runs on): hold the connection until the client goes away or the
    // model stops. The client has
    // already closed its sending side (the socket reads as ended), so only a hang-up counts: it
    // comes when the client's end is closed altogether.
    for (;;) {
      // No event is requested for the client, yet poll still reports a hang-up or an error. Asking
      // for POLLIN would return at once, because the ended input counts as readable.
      pollfd fds[2] = {{fd, 0, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
    return;
  }
  // Status and both lengths come first, so the client can tell output from error text: "0 5 0"
  // announces five bytes of output and no error text.
  const std::string header = fmt::format("{} {} {}\n", reply.status, reply.out.size(), reply.err.size());
  if (write_all(fd, header) && write_all(fd, reply.out)) write_all(fd, reply.err);
  ::close(fd);
}

}  // namespace vardel::devtools

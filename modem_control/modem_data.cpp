/*
 * Runs mmcli commands against one modem and keeps what they answer: the details, the SIM record,
 * the signal record and two activity flags. init_logging finds the modem index, then fetches the
 * details, the SIM record they point to, and switches signal and GPS reports on. The index is
 * shared by the queries, and an error saying the modem is gone empties it in most of them. A
 * failed refresh of details or SIM keeps the last good record, while a failed signal query marks
 * its record invalid.
 */
#include "modem_control/modem_data.hpp"

#include "modem_control/mmcli.hpp"
#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/ascii.hpp"

namespace vardel::modem_control {

namespace asio = boost::asio;

namespace {

constexpr const char* kModemDataTarget = "modem_control::modem_data";

// The rediscovery of a modem that stays away asks every 6.4 s, for as long as it stays away.
log::RepeatedLine& invalid_index_line() {
  // One object for the whole process, so a failed search and a later successful one act on the
  // same repeat state.
  static log::RepeatedLine line;
  return line;
}

// One GPS set-up step: the argument and its two messages.
struct GpsStep {
  const char* argument;
  const char* unsuccessful;  // WARN, with the reply
  const char* failed;        // ERROR, with the error
};

// init_gps walks these in array order and stops at the first that fails. The texts reach the
// logger through fmt::runtime, so the compiler does not check their placeholders: each must fit
// the single argument passed.
constexpr GpsStep kGpsSteps[] = {
    {"--location-enable-gps-raw", "Raw GPS Initialization was unsuccessful. Response: {}", "GPS Init Error: {}"},
    {"--location-enable-gps-nmea", "NMEA GPS Initialization was unsuccessful. Response: {}", "GPS Init Error: {}"},
    {"--location-set-gps-refresh-rate=1", "GPS Rate setup was unsuccessful. Response: {}", "GPS Rate Error: {}"},
};

}  // namespace

asio::awaitable<void> ModemData::init_logging() {
  // Held in a local first, so a failed search leaves index_, the flags and the records untouched.
  std::string index = co_await get_modem_inst(time_limit_);
  if (index.empty()) {
    LOG_WARN_REPEAT(invalid_index_line(), kModemDataTarget, "Invalid Modem Index: mmcli commands disabled!");
    co_return;
  }
  invalid_index_line().normal();
  index_ = std::move(index);
  // Every step runs whatever the one before gave: each logs its own failure.
  co_await get_modem_details();
  // Has to follow get_modem_details, which stores the SIM path read here. If that call failed, a
  // path from an earlier success is used.
  co_await update_sim_details();
  co_await init_signal_strength();
  co_await init_gps();
}

asio::awaitable<bool> ModemData::get_modem_details() {
  // The namespace qualifier picks the free function; the bare name would find this member, which
  // takes no arguments.
  auto details = co_await modem_control::get_modem_details(index_, time_limit_);
  if (!details) {
    LOG_ERROR_CONDITION(kModemDataTarget, "Error getting modem details: {}", details.error());
    invalidate_idx_if_missing(details.error());
    co_return false;
  }
  details_ = std::move(*details);
  co_return true;
}

asio::awaitable<bool> ModemData::update_sim_details() {
  const std::string& path = details_.modem.generic.sim;
  if (path.empty()) {
    LOG_ERROR_CONDITION(kModemDataTarget, "SIM dbus path is empty!");
    co_return false;
  }
  // The path comes from the stored details: "/org/freedesktop/ModemManager1/SIM/0" gives
  // "--sim=/org/freedesktop/ModemManager1/SIM/0".
  std::string argument = "--sim=" + std::string(trim(path));
  LOG_DEBUG(kModemDataTarget, "SIM path: {}", argument);
  auto reply = co_await mmcli_cmd(index_, std::move(argument), time_limit_);
  if (!reply) {
    LOG_ERROR_CONDITION(kModemDataTarget, "Failed to get SIM details: {}", reply.error());
    co_return false;
  }
  LOG_DEBUG(kModemDataTarget, "SIM details: {}", mask_secrets(*reply));
  auto card = read_mmcli_reply<mmcli::SimCard>(*reply);
  if (!card) {
    LOG_WARN_CONDITION(kModemDataTarget, "Error parsing SIM details: {}", card.error());
    co_return false;
  }
  // Reached only after a full parse, so get_sim_iccid can fall back on the previous record when a
  // refresh fails.
  sim_ = std::move(card->sim);
  co_return true;
}

// Slides a 12-character window over the reply and compares without regard to case. "ok,
// Successfully" has 16 characters, so i runs from 0 to 4 and matches at 4; a reply under 12
// characters cannot match.
bool ModemData::parse_init_response(std::string_view reply) {
  constexpr std::string_view kWord = "successfully";
  if (reply.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= reply.size(); ++i) {
    if (utils::ascii_iequals(reply.substr(i, kWord.size()), kWord)) return true;
  }
  return false;
}

// Each outcome writes the flag, so it reflects the latest attempt. A reply without the success
// word clears only the flag; a command error may also empty the index.
asio::awaitable<void> ModemData::init_signal_strength() {
  auto reply = co_await mmcli_cmd(index_, "--signal-setup=1", time_limit_);
  if (!reply) {
    LOG_ERROR_CONDITION(kModemDataTarget, "Signal Init Error: {}", reply.error());
    signal_activity_ = false;
    invalidate_idx_if_missing(reply.error());
    co_return;
  }
  if (parse_init_response(*reply)) {
    signal_activity_ = true;
  } else {
    LOG_WARN_CONDITION(kModemDataTarget, "Signal Initialization was unsuccessful Response: {}", mask_secrets(*reply));
    signal_activity_ = false;
  }
}

asio::awaitable<void> ModemData::init_gps() {
  for (const GpsStep& step : kGpsSteps) {
    auto reply = co_await mmcli_cmd(index_, step.argument, time_limit_);
    if (!reply) {
      LOG_ERROR_CONDITION(kModemDataTarget, fmt::runtime(step.failed), reply.error());
      invalidate_idx_if_missing(reply.error());
      // Leaves gps_activity_ as it was: a true from an earlier run stays until reset_gps_activity
      // or reset_modem_state clears it.
      co_return;
    }
    if (!parse_init_response(*reply)) {
      LOG_WARN_CONDITION(kModemDataTarget, fmt::runtime(step.unsuccessful), mask_secrets(*reply));
      co_return;
    }
  }
  gps_activity_ = true;
}

void ModemData::invalidate_idx_if_missing(const ModemError& error) {
  if (!error.is_modem_not_found()) return;
  // Logged before the clear, since the message prints the index being dropped.
  LOG_WARN(kModemDataTarget, "Modem index {} no longer exists; clearing for re-discovery", index_);
  index_.clear();
}

void ModemData::reset_modem_state() {
  index_.clear();
  gps_activity_ = false;
  signal_activity_ = false;
}

std::string ModemData::get_modem_imei() const {
  // Runs no command: the value is as old as the last successful get_modem_details.
  std::string imei = details_.modem.threegpp.imei;
  if (imei.empty()) LOG_WARN_CONDITION(kModemDataTarget, "Modem IMEI is empty");
  return imei;
}

asio::awaitable<std::string> ModemData::get_sim_iccid() {
  // The result is ignored on purpose: after a failure sim_ still holds the last good record.
  co_await update_sim_details();
  const std::string& iccid = sim_.properties.iccid;
  if (iccid.empty()) {
    LOG_WARN_CONDITION(kModemDataTarget, "SIM ICCID is empty!");
    co_return std::string();
  }
  LOG_DEBUG(kModemDataTarget, "SIM ICCID: {}", iccid);
  co_return iccid;
}

asio::awaitable<std::expected<GpsData, ModemError>> ModemData::get_gps_data() {
  auto reply = co_await mmcli_cmd(index_, "--location-get", time_limit_);
  if (!reply) {
    // Must come before the next line, which moves the error out of reply.
    invalidate_idx_if_missing(reply.error());
    co_return std::unexpected(std::move(reply.error()));
  }
  LOG_DEBUG(kModemDataTarget, "GPS response: {}", mask_secrets(*reply));
  auto location = read_mmcli_reply<mmcli::ModemLocation>(*reply);
  // An unreadable report becomes a JsonError, which never counts as a missing modem, so the index
  // stays.
  if (!location) co_return std::unexpected(ModemError::json_error(std::move(location.error())));
  co_return gps_data_from_location(*location);
}

asio::awaitable<SignalInfo> ModemData::get_signal_strength() {
  auto reply = co_await mmcli_cmd(index_, "--signal-get", time_limit_);
  if (!reply) {
    LOG_ERROR_CONDITION(kModemDataTarget, "Signal Strength Error: {}", reply.error());
    signal_.set_invalid();
    invalidate_idx_if_missing(reply.error());
    co_return signal_;
  }
  LOG_DEBUG(kModemDataTarget, "Signal Strength Response: {}", mask_secrets(*reply));
  auto signal = read_mmcli_reply<mmcli::ModemSignal>(*reply);
  if (!signal) {
    LOG_WARN_CONDITION(kModemDataTarget, "Error Signal Strength details: {}", signal.error());
    signal_.set_invalid();
    co_return signal_;
  }
  // Takes only the LTE part of the report and replaces the whole record, including an earlier
  // invalid mark.
  signal_ = SignalInfo::from_signal_lte(signal->modem.signal.lte);
  co_return signal_;
}

}  // namespace vardel::modem_control

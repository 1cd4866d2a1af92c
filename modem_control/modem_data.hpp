#pragma once

// ModemData: the modem status program's picture of the one cellular modem (its modem manager index,
// last details, SIM and signal records, and whether signal and GPS reporting are switched on), and
// the queries that refresh it. Used by one task at a time. Log target modem_control::modem_data.
//
// A modem manager error that says the modem is gone ("couldn't find modem") empties the index, so
// that the rediscovery loop finds the modem again with init_logging().

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "modem_control/command.hpp"
#include "modem_control/gps.hpp"
#include "modem_control/mmcli_records.hpp"
#include "modem_control/modem_error.hpp"
#include "modem_control/signal_info.hpp"

namespace vardel::modem_control {

class ModemData {
 public:
  ModemData() = default;
  explicit ModemData(std::chrono::milliseconds command_time_limit) : time_limit_(command_time_limit) {}

  // Each later command's time limit (a hung tool is killed after it).
  void set_command_time_limit(std::chrono::milliseconds limit) noexcept { time_limit_ = limit; }

  // Finds the modem and switches its reports on; failures show only in the log and the stored values.
  boost::asio::awaitable<void> init_logging();

  // Refreshes the details; true when new details were stored.
  boost::asio::awaitable<bool> get_modem_details();
  // Refreshes the SIM record; true when a new record was stored. Never clears the index.
  boost::asio::awaitable<bool> update_sim_details();
  // The modem accepted a set-up command: the reply, in lower case, contains "successfully".
  static bool parse_init_response(std::string_view reply);
  // --signal-setup=1: sets or clears the signal activity flag.
  boost::asio::awaitable<void> init_signal_strength();
  // Raw GPS, NMEA GPS, refresh rate 1, each after the previous succeeded; sets the GPS flag when all
  // three did. Never clears it.
  boost::asio::awaitable<void> init_gps();

  // Empties the index when the error says the modem is gone.
  void invalidate_idx_if_missing(const ModemError& error);

  std::string get_modem_idx() const { return index_; }
  bool get_gps_activity() const noexcept { return gps_activity_; }
  void reset_gps_activity() noexcept { gps_activity_ = false; }
  bool get_signal_activity() const noexcept { return signal_activity_; }
  void reset_signal_activity() noexcept { signal_activity_ = false; }
  // Empties the index and clears both flags; the records stay.
  void reset_modem_state();

  // The stored details' IMEI, possibly empty (WARN "Modem IMEI is empty").
  std::string get_modem_imei() const;
  // Refreshes the SIM record, then the stored ICCID (the last good one after a failed refresh).
  boost::asio::awaitable<std::string> get_sim_iccid();
  // One GPS fix from --location-get. Fails with the command's IoError, the reply's JsonError, or a
  // ParseFloatError when the report holds no usable latitude or longitude (no fix yet).
  boost::asio::awaitable<std::expected<GpsData, ModemError>> get_gps_data();
  // Refreshes and returns the signal record (99.0 values, class Unknown after a failure).
  boost::asio::awaitable<SignalInfo> get_signal_strength();

  const mmcli::ManagedModem& details() const noexcept { return details_; }
  const mmcli::SimData& sim() const noexcept { return sim_; }
  const SignalInfo& signal() const noexcept { return signal_; }

 private:
  std::chrono::milliseconds time_limit_ = kCommandTimeLimit;
  std::string index_;
  mmcli::ManagedModem details_;
  mmcli::SimData sim_;
  SignalInfo signal_;
  bool gps_activity_ = false;
  bool signal_activity_ = false;
};

}  // namespace vardel::modem_control

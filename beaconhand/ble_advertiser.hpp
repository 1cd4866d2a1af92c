#pragma once

// run_ble_advertiser: once per tick, while switched on, reads WEIGHT_EMA and keeps BlueZ advertising
// the 12-byte payload of the serial and the weight; withdraws the advertisement while switched off.
//
// States: Off (nothing registered) and On(P). A tick registers only when the payload differs from
// the registered one (or nothing is registered); a failed registration leaves Off with a WARN and
// the next enabled tick tries again. BlueZ dropping the advertisement (Release, or org.bluez leaving
// the bus) puts the state to Off with a WARN, so the next enabled tick registers again.
//
// A BlueZ that keeps failing (refusing, never answering, dropping each advertisement) is tried
// again after waits that double from one tick up to `retry_ceiling`; its failure is said once and
// counted under the repeat rule (a change of its D-Bus error name is news). A registration that
// BlueZ keeps for the ceiling ends the run of failures; switching the beacon off and on starts
// afresh.
//
// Bad data never ends the beacon: a missing or malformed ASSET_SERIAL / BEACONHAND_ENABLED, at start
// or in a watcher update, gives a WARN (under the repeat rule) and the serial 0 or the switch off
// until a good value comes; each key of the pair is delivered on its own, so the switch turned on
// reaches the beacon while the serial is still absent. A missing or bad
// WEIGHT_EMA withdraws the advertisement (as when switched off) with a WARN once per run of such
// ticks, and the next readable weight registers again. Redis failures end it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "beaconhand/ble_layer.hpp"
#include "beaconhand/configuration.hpp"
#include "beaconhand/error.hpp"
#include "parameter_store/parameter_store.hpp"

namespace vardel::beaconhand {

inline constexpr std::string_view kAdvertiserTarget = "beaconhand::ble_advertiser";
// The longest wait before a registration is tried again after BlueZ failed it or dropped it.
inline constexpr std::chrono::milliseconds kRetryCeiling{30'000};

// The program passes none of these: it runs with the fixed values. Tests shorten them and hand a
// private bus's address.
struct AdvertiserOptions {
  std::optional<std::string> bus_address;  // nothing: the system bus
  std::chrono::milliseconds tick_period{1000};
  std::chrono::milliseconds register_limit = ble::kRegisterReplyLimit;
  std::chrono::milliseconds retry_ceiling = kRetryCeiling;
};

// Ends only with an error.
boost::asio::awaitable<std::expected<void, BleAdvertiserError>> run_ble_advertiser(
    Configuration config, parameter_store::ParameterStore store, AdvertiserOptions options = {});

}  // namespace vardel::beaconhand

#include "beaconhand/ble_advertiser.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/select.hpp"
#include "parameter_store/watch_each.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "timing/backoff.hpp"
#include "timing/interval_runner.hpp"

namespace vardel::beaconhand {

namespace asio = boost::asio;
namespace params = parameter_store::params;
using parameter_store::ParameterStoreError;

namespace {

using Kind = ParameterStoreError::Kind;

// A value that is absent or does not decode is bad data; anything else is the store failing.
bool is_bad_value(const ParameterStoreError& error) {
  return error.kind() == Kind::NoneValue || error.kind() == Kind::JsonError;
}

std::unexpected<BleAdvertiserError> store_failure(ParameterStoreError error) {
  return std::unexpected(BleAdvertiserError::parameter_store(std::move(error)));
}

}  // namespace

asio::awaitable<std::expected<void, BleAdvertiserError>> run_ble_advertiser(Configuration config,
                                                                            parameter_store::ParameterStore store,
                                                                            AdvertiserOptions options) {
  const auto period_seconds = std::chrono::duration_cast<std::chrono::seconds>(options.tick_period).count();
  LOG_INFO(kAdvertiserTarget, "BLE adapter '{}' ready. Advertising every {}s.", config.ble_adapter, period_seconds);

  // An absent or undecodable value, at start or in a watcher update, stands for the serial 0 or the
  // switch off, with a WARN under the repeat rule: a watcher update comes with every change of
  // either key, so a serial that stays absent while the switch is flipped must not write a line
  // each time.
  log::RepeatedLine serial_unusable;
  log::RepeatedLine switch_unusable;
  // `read`: the value, or the text of why there is none.
  auto take_serial = [&](std::expected<std::string, std::string> read) -> std::string {
    if (read) {
      serial_unusable.normal();
      return std::move(*read);
    }
    LOG_WARN_REPEAT(serial_unusable, kAdvertiserTarget, "ASSET_SERIAL unusable ({}); advertising serial 0 until it is set",
                    read.error());
    return std::string();
  };
  auto take_switch = [&](std::expected<bool, std::string> read) -> bool {
    if (read) {
      switch_unusable.normal();
      return *read;
    }
    LOG_WARN_REPEAT(switch_unusable, kAdvertiserTarget, "BEACONHAND_ENABLED unusable ({}); switched off until it is set",
                    read.error());
    return false;
  };

  std::string serial;
  bool enabled = false;
  {
    auto read = co_await store.get(params::ASSET_SERIAL);
    if (!read && !is_bad_value(read.error())) co_return store_failure(std::move(read).error());
    serial = read ? take_serial(std::move(*read)) : take_serial(std::unexpected(read.error().display()));
  }
  {
    auto read = co_await store.get(params::BEACONHAND_ENABLED);
    if (!read && !is_bad_value(read.error())) co_return store_failure(std::move(read).error());
    enabled = read ? take_switch(*read) : take_switch(std::unexpected(read.error().display()));
  }

  // Each member on its own: a plain pair would deliver nothing while the serial is absent, and the
  // switch turned on would never be seen.
  auto watch = store.get_watch(parameter_store::Each{params::ASSET_SERIAL, params::BEACONHAND_ENABLED});
  if (!watch) co_return store_failure(std::move(watch).error());

  std::optional<Payload> advertised;
  std::optional<ble::Registration> registration;

  const auto executor = co_await asio::this_coro::executor;
  auto bus =
      options.bus_address ? ble::Connection::open(executor, *options.bus_address) : ble::Connection::open(executor);
  if (!bus) co_return std::unexpected(BleAdvertiserError::bluez(std::move(bus).error()));
  auto adapter = bus->adapter(config.ble_adapter);
  if (!adapter) co_return std::unexpected(BleAdvertiserError::bluez(std::move(adapter).error()));

  utils::IntervalRunner runner(options.tick_period);
  bool watcher_open = true;
  bool weight_warned = false;

  // A BlueZ that fails each registration, or drops each one, must not be asked every second for
  // hours, nor write a line each time: after each such loss in a row the next attempt waits twice as
  // many ticks, up to the ceiling, and the lines follow the repeat rule.
  const utils::Backoff retry{.first = options.tick_period,
                             .ceiling = std::max(options.retry_ceiling, options.tick_period)};
  log::RepeatedLine start_failed;
  log::RepeatedLine dropped_line;
  std::uint64_t tick_number = 0;
  std::uint32_t losses = 0;        // failed or dropped registrations in a row
  std::uint64_t next_attempt = 0;  // the first tick that may register again
  std::chrono::steady_clock::time_point registered_at{};
  auto lost = [&] {
    if (losses < 64) ++losses;
    const auto ticks = retry.delay(losses) / options.tick_period;
    next_attempt = tick_number + static_cast<std::uint64_t>(std::max<std::int64_t>(1, ticks));
  };
  // BlueZ works again.
  auto recovered = [&] {
    if (losses == 0) return;
    losses = 0;
    next_attempt = 0;
    dropped_line.normal();
  };

  // BlueZ kept the registration for the ceiling (a peer that drops each one some time after taking
  // it does not end the run of failures by the beacon's replacing it first).
  auto kept_long = [&] { return registration && std::chrono::steady_clock::now() - registered_at >= retry.ceiling; };

  auto withdraw = [&] {
    if (kept_long()) recovered();
    if (registration) registration->release();
    registration.reset();
    advertised.reset();
  };

  // BlueZ dropped an advertisement: when it is ours, nothing is advertised any more.
  auto on_dropped = [&](const std::optional<ble::Dropped>& dropped) {
    if (!dropped || !registration || registration->path() != dropped->path) return;
    LOG_WARN_REPEAT(dropped_line, kAdvertiserTarget, "BLE advertisement dropped: {}; registering again",
                    dropped->reason);
    registration->forget();
    registration.reset();
    advertised.reset();
    lost();
  };

  for (;;) {
    bool tick = false;
    if (watcher_open) {
      auto event = co_await async::select(async::SelectPolicy::RandomStart, *watch, runner, bus->dropped());
      if (event.index() == 0) {
        auto& value = std::get<0>(event);
        if (value) {
          auto& [new_serial, new_switch] = *value;
          serial = new_serial ? take_serial(std::move(*new_serial)) : take_serial(std::unexpected(new_serial.error().text()));
          enabled = new_switch ? take_switch(*new_switch) : take_switch(std::unexpected(new_switch.error().text()));
        } else {
          watcher_open = false;  // go on with ticks and the last values
        }
        continue;
      }
      if (event.index() == 2) {
        on_dropped(std::get<2>(event));
        continue;
      }
      tick = true;
    } else {
      auto event = co_await async::select(async::SelectPolicy::RandomStart, runner, bus->dropped());
      if (event.index() == 1) {
        on_dropped(std::get<1>(event));
        continue;
      }
      tick = true;
    }
    if (!tick) continue;
    ++tick_number;

    if (!enabled) {
      withdraw();
      // Switched on again later: registered at the first tick, whatever failed before.
      recovered();
      continue;
    }

    auto weight = co_await store.get(params::WEIGHT_EMA);
    if (!weight) {
      if (!is_bad_value(weight.error())) co_return store_failure(std::move(weight).error());
      // A weight we cannot read must not leave the last one on air as if it were current: phones
      // would show it as the cart's weight. Off until a readable weight comes back.
      withdraw();
      if (!weight_warned) {
        LOG_WARN(kAdvertiserTarget, "WEIGHT_EMA unusable ({}); advertisement withdrawn until it can be read",
                 weight.error());
        weight_warned = true;
      }
      continue;
    }
    if (weight_warned) {
      LOG_INFO(kAdvertiserTarget, "WEIGHT_EMA readable again; advertising resumes");
      weight_warned = false;
    }

    const Payload payload = build_payload(serial, *weight * kPoundsFactor);
    LOG_TRACE(kAdvertiserTarget, "BLE payload: {}", payload_text(payload));
    if (advertised && *advertised == payload) {
      if (kept_long()) recovered();
      continue;
    }
    // Nothing on air and BlueZ failed lately: wait for the attempt's turn.
    if (!registration && tick_number < next_attempt) continue;

    withdraw();
    auto registered = co_await bus->advertise(*adapter, payload, options.register_limit);
    if (!registered) {
      const BleError& error = registered.error();
      LOG_WARN_REPEAT_KEY(start_failed, "", error.cause.empty() ? error.message : error.cause, kAdvertiserTarget,
                          "Failed to start BLE advertisement: {}", error);
      lost();
      // A bus that went away (its daemon ended or restarted) is never there again for this
      // connection: trying once a second for good would advertise nothing. Ending lets the service
      // manager start the beacon again on the bus that is there now.
      if (!bus->is_connected()) {
        co_return std::unexpected(BleAdvertiserError::bluez(BleError{std::string(ble::kBusClosedMessage)}));
      }
      continue;
    }
    start_failed.normal();
    LOG_TRACE(kAdvertiserTarget, "Trevik BLE broadcast updated: serial: {}, weight: {} as {}", serial, *weight,
              payload_text(payload));
    registration.emplace(std::move(*registered));
    advertised = payload;
    registered_at = std::chrono::steady_clock::now();
  }
}

}  // namespace vardel::beaconhand

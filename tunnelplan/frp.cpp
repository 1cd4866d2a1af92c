/*
 * Brings a cart's tunnel configuration to disk and then asks for the client container's restart.
 * configure_frp gathers a serial, a cloud answer and a port in that order, pausing and retrying at
 * each, so the file is not touched until all three are there. Store and file errors end the run,
 * while a failed restart is only logged. Deleting leftovers and saving run on the blocking pool,
 * and the waits suspend the coroutine instead of holding its thread.
 */
#include "tunnelplan/frp.hpp"

#include <optional>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking_pool.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "system/atomic_file.hpp"
#include "text/utf8.hpp"

namespace vardel::tunnelplan {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace params = parameter_store::params;
using parameter_store::ParameterStoreError;

namespace {

constexpr mode_t kConfigMode = 0644;  // the tunnel client reads it in its container

// The timer lives in the coroutine frame, so it outlasts the suspension it causes.
asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(span);
  co_await timer.async_wait(asio::use_awaitable);
}

// ASSET_SERIAL, with a value that is absent or does not decode read as the empty text: a cart
// without a serial waits for one instead of ending (and restarting) the program. Redis failures
// are errors.
asio::awaitable<std::expected<std::string, ParameterStoreError>> read_serial(parameter_store::ParameterStore& store) {
  auto serial = co_await store.get(params::ASSET_SERIAL);
  if (serial) co_return std::move(*serial);
  const auto kind = serial.error().kind();
  if (kind != ParameterStoreError::Kind::NoneValue && kind != ParameterStoreError::Kind::JsonError) {
    co_return std::unexpected(std::move(serial).error());
  }
  // Reached for an absent or undecodable value only; a stored empty text has already been returned
  // above.
  LOG_WARN(kTarget, "ASSET_SERIAL unusable ({}); taken as no serial", serial.error());
  co_return std::string();
}

}  // namespace

// The braces fill Proxy by position, so reordering its fields changes what lands where. The serial
// is not trimmed: three blanks give "   _SSH".
Proxy Proxy::ssh(std::string_view serial, std::uint32_t remote_port) {
  return Proxy{fmt::format("{}_SSH", serial), "tcp", "127.0.0.1", 22, remote_port};
}

std::expected<std::string, utils::JsonError> Tunnelplan::to_json() const {
  // ordered_json keeps insertion order, where the plain json type would sort the keys by name.
  nlohmann::ordered_json document;
  document["serverAddr"] = server_addr;
  document["serverPort"] = server_port;
  // Set explicitly so that a plan without proxies still writes an empty list.
  document["proxies"] = nlohmann::ordered_json::array();
  for (const auto& p : proxies) {
    nlohmann::ordered_json proxy;
    proxy["name"] = p.name;
    proxy["type"] = p.type;
    proxy["localIP"] = p.local_ip;
    proxy["localPort"] = p.local_port;
    proxy["remotePort"] = p.remote_port;
    document["proxies"].push_back(std::move(proxy));
  }
  try {
    // The library checks the text's encoding here, not when the members are assigned, so dump is
    // the call that has to be guarded.
    return document.dump(2);
  } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
    return std::unexpected(utils::JsonError(e.what()));
  }
}

std::expected<void, MainFrpError> Tunnelplan::save(const fs::path& path) const {
  // Serialising comes first, so a name that cannot be written as JSON leaves the disk as it was.
  auto text = to_json();
  if (!text) return std::unexpected(MainFrpError::json(std::move(text).error()));
  // A bare file name has no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    // Folders that already exist are no error; a plain file in the way is one.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(MainFrpError::io(utils::IoError::from_os(ec)));
  }
  auto written = utils::write_file_atomically(path, *text, {.mode = kConfigMode});
  if (!written) return std::unexpected(MainFrpError::io(std::move(written).error()));
  LOG_INFO(kFrpTarget, "Saved FRPC configuration to: {}", utils::debug_quote(path.string()));
  return {};
}

fs::path home_path(const Configuration& config) { return config.ostrand_home / "frp/frpc.json"; }

// The check is made on the 32-bit value, before any narrowing: 65536 cut to 16 bits would be 0,
// and 70000 would look like 4464.
bool is_usable_port(std::uint32_t port) noexcept { return port >= 1 && port <= 65535; }

// The arguments are taken by value so that the coroutine frame owns them through all its
// suspensions, even if the caller's objects are gone by then.
asio::awaitable<std::expected<void, MainFrpError>> configure_frp(Configuration config,
                                                                 parameter_store::ParameterStore store,
                                                                 api_client::CloudClient cloud,
                                                                 api_client::HostwardenClient hostwarden,
                                                                 FrpTiming timing) {
  // A run cut or killed while it wrote the file leaves the file's whole text under a temporary
  // name; no later run's write goes there, so it is cleared here, before the waits below.
  auto clear = [path = home_path(config)] { return utils::remove_atomic_temporaries(path); };
  const int removed = co_await async::run_blocking(std::move(clear));
  if (removed > 0) {
    LOG_INFO(kTarget, "Removed {} unfinished write(s) of {}", removed, utils::debug_quote(home_path(config).string()));
  }
  LOG_DEBUG(kTarget, "Checking assigned serial number...");
  auto serial = co_await read_serial(store);
  if (!serial) co_return std::unexpected(MainFrpError::parameter_store(std::move(serial).error()));
  // With the default timing the window is 10 x 60 s, ten minutes.
  log::RepeatedLine no_serial(kRetryLineWindowPauses * timing.serial_retry);
  // Only the empty text waits; a serial made of blanks passes.
  while (serial->empty()) {
    LOG_WARN_REPEAT(no_serial, kTarget, "Cannot configure FRP until we have a valid serial number.");
    LOG_DEBUG(kTarget, "Checking again in 60 seconds...");
    // The pause comes before the new read, so a serial set meanwhile is noticed up to one pause
    // late.
    co_await pause(timing.serial_retry);
    serial = co_await read_serial(store);
    if (!serial) co_return std::unexpected(MainFrpError::parameter_store(std::move(serial).error()));
  }
  no_serial.normal();
  LOG_INFO(kTarget, "Assigned serial number: {}", *serial);

  LOG_DEBUG(kTarget, "Checking Cloud server connection...");
  // Any status counts as an answer. (The results are kept in locals: g++ 12 mishandles a temporary
  // that holds a co_await's result.)
  auto ping = co_await cloud.ping();
  log::RepeatedLine offline(kRetryLineWindowPauses * timing.ping_retry);
  while (!ping) {
    LOG_WARN_REPEAT(offline, kTarget, "Could not connect to Cloud server.");
    LOG_DEBUG(kTarget, "Retrying in 60 seconds...");
    co_await pause(timing.ping_retry);
    ping = co_await cloud.ping();
  }
  offline.normal();
  LOG_INFO(kTarget, "Cloud server is online. Proceeding with FRP port requests.");

  LOG_DEBUG(kTarget, "Requesting FRP port for SSH connection...");
  std::optional<std::uint32_t> port;
  log::RepeatedLine refused(kRetryLineWindowPauses * timing.port_retry);
  while (!port) {
    // Built anew in each round because the request takes it by move.
    api_client::PortRequestPacket packet{std::nullopt, "SSH"};
    auto answer = co_await cloud.request_port(config.cloud_token, std::move(packet));
    // Collects both ways to fail, a failed request and an unusable port, so that they share one
    // log line and one pause below.
    std::optional<api_client::ApiError> failure;
    if (!answer) {
      failure.emplace(std::move(answer).error());
    } else if (!is_usable_port(answer->port)) {
      // A port the tunnel cannot use would make a configuration that never connects.
      failure.emplace(utils::IoError::custom(utils::IoErrorKind::InvalidData,
                                             fmt::format("port {} is outside 1 to 65535", answer->port)));
    } else {
      // Set only after the range check, so leaving the loop means that port holds a value from 1
      // to 65535.
      port = answer->port;
      LOG_INFO(kTarget, "Acquired FRP port for SSH: {}", *port);
    }
    if (failure) {
      LOG_WARN_REPEAT(refused, kTarget, "Failed to request FRP port: {}", *failure);
      LOG_DEBUG(kTarget, "Retrying in 30 seconds...");
      co_await pause(timing.port_retry);
    }
  }

  refused.normal();

  Tunnelplan plan;
  plan.add_proxy(Proxy::ssh(*serial, *port));
  // The closure carries copies of the plan and the path, so the pool thread shares no data with
  // this coroutine.
  auto save = [plan, path = home_path(config)] { return plan.save(path); };
  auto saved = co_await async::run_blocking(std::move(save));
  // Leaves before the restart, so the container is not restarted for a file that was not saved.
  if (!saved) co_return std::unexpected(std::move(saved).error());

  LOG_DEBUG(kTarget, "Restarting FRP client container...");
  std::string container(kTunnelContainer);
  auto restarted = co_await hostwarden.restart_container(std::move(container));
  if (restarted) {
    LOG_INFO(kTarget, "FRP container restarted");
  } else {
    // Not returned as an error: the file is already in place, and the run still counts as a
    // success.
    LOG_ERROR(kTarget, "FRP container restart failed: {}", restarted.error());
  }
  co_return std::expected<void, MainFrpError>{};
}

}  // namespace vardel::tunnelplan

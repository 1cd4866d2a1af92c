#pragma once

// The client of the farm-management service that runs beside the system (programs pass
// "http://localhost:7650"). Every operation is one exchange, bounded by the client's call_timeout
// (the two sync calls by sync_timeout), or by the limit its caller gives that call (the unload
// reports and notices and the truck alarm: rigbridge gives each 5 s); nothing is retried, queued or
// logged here. Raw operations hand back the answer whatever its status, with a preview of its body
// only: their callers drop it or quote it. The field lists are read whole, up to kFieldsAnswerBytes.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api_client/packets.hpp"
#include "api_client/service_client.hpp"
#include "domain/farm_objects.hpp"

namespace vardel::api_client {

// The most of a field list read: the fields' boundaries make it the one large answer of the service.
inline constexpr std::size_t kFieldsAnswerBytes = 16 * 1024 * 1024;

class FarmManagementClient : public ServiceClient {
 public:
  explicit FarmManagementClient(std::string base_url, HttpSettings settings = {})
      : ServiceClient(std::move(base_url), std::move(settings)) {}
  static FarmManagementClient make(std::string base_url) { return FarmManagementClient(std::move(base_url)); }

  // The whole-exchange limit of one call, in place of settings().call_timeout.
  using CallLimit = std::optional<std::chrono::milliseconds>;

  // POST /api/transactions/unload/log-detection
  ApiResult log_unload(UnloadPacket packet, CallLimit limit = std::nullopt) const;
  // POST /api/farm-management/motherbin/unload-start
  ApiResult motherbin_notify_unload_start(UnloadPacket packet, CallLimit limit = std::nullopt) const;
  // POST /api/farm-management/motherbin/unload-end
  ApiResult motherbin_notify_unload_end(UnloadPacket packet, CallLimit limit = std::nullopt) const;
  // POST /api/farm-management/truck/alarm/raise {"message": message}
  ApiResult frontend_raise_truck_alarm(std::string message, CallLimit limit = std::nullopt) const;
  // POST /api/farm-management/auto-gate/speed/raise {"message": message}
  ApiResult notify_auto_gate_close_for_speed(std::string message) const;
  // POST /api/farm-management/auger/alarm/raise {"message":"Auger unfolded while moving"}
  ApiResult notify_auger_unfolded() const;
  // POST /api/farm-management/auto-fold/alarm/raise {"message":"Auto Movement Failed"}
  ApiResult notify_auto_fold_failed() const;
  // POST /api/farm-management/gate/alarm/raise
  ApiResult notify_virtual_controls_disconnected() const;
  // GET /api/farm-management/fields: status 400 or above is a RequestError, a body that is not a
  // list of fields a JsonError.
  boost::asio::awaitable<std::expected<std::vector<utils::Field>, ApiError>> get_all_fields() const;
  // GET /api/farm-management/fields/<id>,<id>,... (checked like get_all_fields)
  boost::asio::awaitable<std::expected<std::vector<utils::Field>, ApiError>> get_fields_by_ids(
      std::vector<Uuid> ids) const;
  // POST /api/farm-management/geofence/detected {"id": field id}
  ApiResult frontend_raise_geofence_detected(Uuid field_id) const;
  // GET /api/cloud/sync?force=true|false, JSON headers, bounded by settings().sync_timeout (30 s).
  ApiResult trigger_sync(bool force) const;
  // GET /api/cloud/sync-status, JSON headers, bounded by settings().sync_timeout.
  ApiResult request_sync_status() const;
  // POST /api/cloud/sync-status/updated {"detail":..,"status":..}
  ApiResult notify_sync_status_updated(std::string status, std::string detail) const;

 private:
  ApiResult post_json(std::string_view path, std::string body, CallLimit limit = std::nullopt) const;
};

// The client of the map tile service: it has no operation of its own.
class MapClient : public ServiceClient {
 public:
  explicit MapClient(std::string base_url, HttpSettings settings = {})
      : ServiceClient(std::move(base_url), std::move(settings)) {}
  static MapClient make(std::string base_url) { return MapClient(std::move(base_url)); }
};

}  // namespace vardel::api_client

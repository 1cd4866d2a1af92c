#pragma once

// The bodies the service clients send and the records they read back, with their exact JSON
// forms. Pure code (no I/O): every packet goes out as a JSON object whose keys are in byte-wise
// ascending order (the order a generic JSON object keeps), compact, and every f32 widened to a
// double (0.1f is written 0.10000000149011612; NaN and infinities as null).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "formats/json.hpp"

namespace vardel::api_client {

using Uuid = boost::uuids::uuid;
using Header = std::pair<std::string, std::string>;  // as in http_core.hpp
using UtcTime = std::chrono::sys_time<std::chrono::system_clock::duration>;

// Hyphenated lower case, 36 characters.
std::string uuid_text(const Uuid& id);

// ---- farm-management service -------------------------------------------------------------------

struct UnloadPacket {
  float total_weight = 0;
  float start_weight = 0;
  float end_weight = 0;
  UtcTime start_date{};
  UtcTime end_date{};
  std::optional<Uuid> truckload_id;

  // {"end_date":..,"end_weight":..,"start_date":..,"start_weight":..,"total_weight":..,"truckload_id":..}
  // with the dates as whole Unix seconds and the id as text or null.
  std::string to_json() const;
  // "UnloadPacket { total_weight: 1.5, start_weight: ..., truckload_id: None }" for log lines.
  std::string debug() const;
  bool operator==(const UnloadPacket&) const = default;
};

struct AlarmPacket {
  std::string message;
  std::string to_json() const;  // {"message":"..."}
};

struct GeofenceDetectedPacket {
  Uuid id{};
  std::string to_json() const;  // {"id":"..."}
};

// The body of notify_sync_status_updated: {"detail":"..","status":".."}.
std::string sync_status_updated_json(std::string_view status, std::string_view detail);

// "/api/farm-management/fields/" followed by the ids joined with "," (nothing after the slash
// for an empty list).
std::string fields_by_ids_path(const std::vector<Uuid>& ids);

// ---- cloud API -----------------------------------------------------------------------------------

// The kind of asset a location belongs to, sent as its code.
enum class AssetType : std::uint8_t { GrainCart = 0, Truck = 1, Combine = 2 };
// Strict conversion from a code: 0, 1 and 2 only.
std::optional<AssetType> asset_type_from_code(std::uint64_t code) noexcept;

struct LocationPacket {
  std::string serial;
  AssetType type = AssetType::GrainCart;
  float amount = 0;
  std::string unit;
  float until_full = 0;
  float latitude = 0;
  float longitude = 0;
  float course = 0;
  float speed = 0;
  std::string timestamp;

  // Keys: amount, course, latitude, longitude, serial, speed, timestamp, type, unit, until_full.
  std::string to_json() const;
};

struct PortRequestPacket {
  std::optional<std::uint32_t> port;
  std::string protocol;
  std::string to_json() const;  // {"port":null,"protocol":"SSH"}
};

struct HardwarePort {
  std::uint32_t port = 0;
  bool operator==(const HardwarePort&) const = default;
};

// Records of the cloud API that no program reads field by field; their decoders exist so that a
// caller can read them when it needs to.
struct User {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> email;
};
struct Units {
  std::optional<std::string> weight;
  std::optional<std::string> volume;
  std::optional<std::string> area;
  std::optional<std::string> speed;
  std::optional<std::string> temperature;
};
struct AuthUser {
  User user;
  std::optional<Units> units;
  std::optional<std::string> token;
};
struct FirmwareManifest {
  std::string version;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
};

// The answer of check_certificate: the private key, then the certificate chain.
struct CertificateBundle {
  std::string private_key;
  std::string certificate_chain;
  bool operator==(const CertificateBundle&) const = default;
};

// "channel_name=..&socket_id=.." URL-encoded as an HTML form does (space as "+").
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);
// One path segment with everything but the unreserved characters percent-encoded.
std::string encode_path_segment(std::string_view segment);

// ---- log-upload service --------------------------------------------------------------------------

// The six identification headers, in order: Ostrand-File-Name, Ostrand-File-Class (the file name
// up to its first "-", or all of it), Ostrand-Device-Class, Ostrand-Tag, Ostrand-Serial-Number,
// Ostrand-Product. The values are checked like every header value when the request is sent.
std::vector<Header> brenic_headers(std::string_view file_name, std::string_view device_class, std::string_view serial,
                                   std::string_view tag, std::string_view product);

}  // namespace vardel::api_client

namespace vardel::utils {

template <>
struct JsonCodec<api_client::HardwarePort> {
  // {"port": u32} (unknown keys skipped) or [u32].
  static std::expected<api_client::HardwarePort, JsonError> read(const Json& v);
};
template <>
struct JsonCodec<api_client::AssetType> {
  static std::expected<api_client::AssetType, JsonError> read(const Json& v);
  static void write(std::string& out, api_client::AssetType v);
};
template <>
struct JsonCodec<api_client::User> {
  static std::expected<api_client::User, JsonError> read(const Json& v);
};
template <>
struct JsonCodec<api_client::Units> {
  static std::expected<api_client::Units, JsonError> read(const Json& v);
};
template <>
struct JsonCodec<api_client::AuthUser> {
  static std::expected<api_client::AuthUser, JsonError> read(const Json& v);
};
template <>
struct JsonCodec<api_client::FirmwareManifest> {
  static std::expected<api_client::FirmwareManifest, JsonError> read(const Json& v);
};

}  // namespace vardel::utils

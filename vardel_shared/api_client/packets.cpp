/*
 * Writes the outgoing packets as JSON text, builds paths, form bodies and headers, and decodes the
 * records that come back. Each to_json appends to one string through key(), so the order of its
 * calls is the order of the keys sent; nothing sorts them afterwards. In the other direction the
 * record decoders open a RecordReader, take their fields from it and return through finish(),
 * while AssetType goes through its numeric code. No state is kept between calls.
 */
#include "api_client/packets.hpp"

#include <cmath>

#include <fmt/format.h>
#include <boost/uuid/uuid_io.hpp>

#include "text/utf8.hpp"

namespace vardel::api_client {

using utils::append_f32;
using utils::append_f32_widened;
using utils::append_json_string;

std::string uuid_text(const Uuid& id) { return boost::uuids::to_string(id); }

namespace {

// Floor rounds towards the past on both sides of 1970: 1.9 s gives 1 and -0.5 s gives -1, where a
// plain cast would give 0.
std::int64_t unix_seconds(UtcTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// Writes `"key":` (with the comma before every key but the first).
void key(std::string& out, std::string_view name, bool& first) {
  if (!first) out += ',';
  // The flag belongs to the caller and starts true once per object, so an object nested in another
  // would need a flag of its own.
  first = false;
  append_json_string(out, name);
  out += ':';
}

// The debug form of an f32: shortest round-trip digits, or inf, -inf, NaN.
std::string f32_text(float v) {
  // Non-finite values are spelled out before append_f32 is reached, and a NaN loses its sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  append_f32(out, v);
  return out;
}

// "2026-03-01T07:05:09Z", with the fraction of a second when there is one.
std::string utc_debug(UtcTime t) {
  // Floor keeps the fraction from going negative before 1970: -0.25 s splits into second -1 and
  // 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  // Since days was floored too, the remainder lies within 0 to 24 hours, as the clock fields need.
  const std::chrono::hh_mm_ss hms{secs - days};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros, then trailing groups of three zeros go:
    // 250000000 ns ends as "250", 1500000 ns as "001500".
    std::string digits = fmt::format("{:09}", frac);
    while (digits.size() > 3 && digits.ends_with("000")) digits.resize(digits.size() - 3);
    text += "." + digits;
  }
  return text + "Z";
}

}  // namespace

// The keys are in sorted order, not in the order of the struct's fields, so a new field has to be
// slotted in by its name.
std::string UnloadPacket::to_json() const {
  std::string out = "{";
  bool first = true;
  key(out, "end_date", first);
  // The fraction of a second is lost here, so two dates within one second are sent as equal.
  out += std::to_string(unix_seconds(end_date));
  key(out, "end_weight", first);
  append_f32_widened(out, end_weight);
  key(out, "start_date", first);
  out += std::to_string(unix_seconds(start_date));
  key(out, "start_weight", first);
  append_f32_widened(out, start_weight);
  key(out, "total_weight", first);
  append_f32_widened(out, total_weight);
  key(out, "truckload_id", first);
  if (truckload_id) {
    append_json_string(out, uuid_text(*truckload_id));
  } else {
    // The key is written without an id as well, so the object has the same six keys either way.
    out += "null";
  }
  out += '}';
  return out;
}

// Fields follow the struct's order here, and floats keep their short form: 0.1f reads 0.1, not the
// widened digits of to_json. The doubled braces are fmt's escape for a literal one.
std::string UnloadPacket::debug() const {
  return fmt::format(
      "UnloadPacket {{ total_weight: {}, start_weight: {}, end_weight: {}, start_date: {}, end_date: {}, "
      "truckload_id: {} }}",
      f32_text(total_weight), f32_text(start_weight), f32_text(end_weight), utc_debug(start_date), utc_debug(end_date),
      truckload_id ? fmt::format("Some({})", uuid_text(*truckload_id)) : std::string("None"));
}

std::string AlarmPacket::to_json() const {
  std::string out = "{";
  bool first = true;
  key(out, "message", first);
  append_json_string(out, message);
  out += '}';
  return out;
}

std::string GeofenceDetectedPacket::to_json() const {
  std::string out = "{";
  bool first = true;
  key(out, "id", first);
  append_json_string(out, uuid_text(id));
  out += '}';
  return out;
}

// The parameters come as status, detail but the keys go out the other way round, to stay in
// ascending order.
std::string sync_status_updated_json(std::string_view status, std::string_view detail) {
  std::string out = "{";
  bool first = true;
  key(out, "detail", first);
  append_json_string(out, detail);
  key(out, "status", first);
  append_json_string(out, status);
  out += '}';
  return out;
}

// Order and duplicates are kept as given. The ids need no percent-encoding, since their text holds
// only hex digits and hyphens.
std::string fields_by_ids_path(const std::vector<Uuid>& ids) {
  std::string path = "/api/farm-management/fields/";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) path += ',';
    path += uuid_text(ids[i]);
  }
  return path;
}

// The code is compared at its full width before it becomes a one-byte enum; cast first, 256 would
// wrap to 0 and pass as GrainCart.
std::optional<AssetType> asset_type_from_code(std::uint64_t code) noexcept {
  switch (code) {
    case 0:
      return AssetType::GrainCart;
    case 1:
      return AssetType::Truck;
    case 2:
      return AssetType::Combine;
    default:
      return std::nullopt;
  }
}

std::string LocationPacket::to_json() const {
  std::string out = "{";
  bool first = true;
  key(out, "amount", first);
  append_f32_widened(out, amount);
  key(out, "course", first);
  append_f32_widened(out, course);
  key(out, "latitude", first);
  append_f32_widened(out, latitude);
  key(out, "longitude", first);
  append_f32_widened(out, longitude);
  key(out, "serial", first);
  append_json_string(out, serial);
  key(out, "speed", first);
  append_f32_widened(out, speed);
  key(out, "timestamp", first);
  append_json_string(out, timestamp);
  key(out, "type", first);
  // Sent as a bare number, so Combine goes out as 2 without quotes.
  out += std::to_string(static_cast<unsigned>(type));
  // "unit" sorts before "until_full" because they first differ at the third letter, where "i"
  // comes before "t".
  key(out, "unit", first);
  append_json_string(out, unit);
  key(out, "until_full", first);
  append_f32_widened(out, until_full);
  out += '}';
  return out;
}

std::string PortRequestPacket::to_json() const {
  std::string out = "{";
  bool first = true;
  key(out, "port", first);
  // A missing port is sent as null rather than by leaving out the key.
  out += port ? std::to_string(*port) : std::string("null");
  key(out, "protocol", first);
  append_json_string(out, protocol);
  out += '}';
  return out;
}

namespace {

// The unsigned char parameter matters: std::isalnum is undefined for negative values, which a
// plain char above 0x7F can be.
bool is_form_unreserved(unsigned char c) { return std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

// Differs from the form set in two characters: "~" stays as it is here and "*" is encoded, the
// reverse of a form.
bool is_path_unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

// Names and values are both encoded, so an "&" or "=" inside one cannot split a pair: "a b&c"
// becomes "a+b%26c". A real plus turns into %2B and stays distinct from a space. An empty list
// gives an empty string.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (is_form_unreserved(c)) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '&';
    encode(out, fields[i].first);
    out += '=';
    encode(out, fields[i].second);
  }
  return out;
}

// Works byte by byte, so a two-byte UTF-8 character gives two escapes. A slash becomes %2F and
// cannot start a new segment, and a space becomes %20, not "+".
std::string encode_path_segment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (is_path_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// All the parameters are string views, so swapped arguments still compile; note that serial comes
// before tag here but after it in the headers.
std::vector<Header> brenic_headers(std::string_view file_name, std::string_view device_class, std::string_view serial,
                                   std::string_view tag, std::string_view product) {
  // Without a "-", find gives npos and substr takes the whole name. "can-12.log" gives "can", and
  // a name that starts with "-" gives an empty class.
  const std::string_view file_class = file_name.substr(0, file_name.find('-'));
  return {
      {"Ostrand-File-Name", std::string(file_name)},       {"Ostrand-File-Class", std::string(file_class)},
      {"Ostrand-Device-Class", std::string(device_class)}, {"Ostrand-Tag", std::string(tag)},
      {"Ostrand-Serial-Number", std::string(serial)},      {"Ostrand-Product", std::string(product)},
  };
}

}  // namespace vardel::api_client

namespace vardel::utils {

using api_client::AssetType;

// The 1 matches the number of fields read below, as the counts in the other record decoders do. No
// read is checked on its own, so a failure can only come out through finish().
std::expected<api_client::HardwarePort, JsonError> JsonCodec<api_client::HardwarePort>::read(const Json& v) {
  RecordReader r(v, "HardwarePort", 1);
  api_client::HardwarePort port;
  r.required("port", port.port);
  return r.finish(std::move(port));
}

// An error from the byte codec is passed on unchanged. A number that fits a byte but has no type,
// such as 3, gets the invalid_value error below.
std::expected<AssetType, JsonError> JsonCodec<AssetType>::read(const Json& v) {
  auto code = JsonCodec<std::uint8_t>::read(v);
  if (!code) return std::unexpected(std::move(code.error()));
  if (auto type = api_client::asset_type_from_code(*code)) return *type;
  // This list repeats the cases of asset_type_from_code, so a new type has to be added in both
  // places.
  return std::unexpected(json_errors::invalid_value(fmt::format("{}", *code), "one of: 0, 1, 2"));
}

void JsonCodec<AssetType>::write(std::string& out, AssetType v) { out += std::to_string(static_cast<unsigned>(v)); }

// Only the name is required.
std::expected<api_client::User, JsonError> JsonCodec<api_client::User>::read(const Json& v) {
  RecordReader r(v, "User", 3);
  api_client::User user;
  r.optional("id", user.id);
  r.required("name", user.name);
  r.optional("email", user.email);
  return r.finish(std::move(user));
}

std::expected<api_client::Units, JsonError> JsonCodec<api_client::Units>::read(const Json& v) {
  RecordReader r(v, "Units", 5);
  api_client::Units units;
  r.optional("weight", units.weight);
  r.optional("volume", units.volume);
  r.optional("area", units.area);
  r.optional("speed", units.speed);
  r.optional("temperature", units.temperature);
  return r.finish(std::move(units));
}

// The user record is required, and its own rules apply inside it; units and token may be missing.
std::expected<api_client::AuthUser, JsonError> JsonCodec<api_client::AuthUser>::read(const Json& v) {
  RecordReader r(v, "AuthUser", 3);
  api_client::AuthUser auth;
  r.required("user", auth.user);
  r.optional("units", auth.units);
  r.optional("token", auth.token);
  return r.finish(std::move(auth));
}

std::expected<api_client::FirmwareManifest, JsonError> JsonCodec<api_client::FirmwareManifest>::read(const Json& v) {
  RecordReader r(v, "FirmwareManifest", 3);
  api_client::FirmwareManifest manifest;
  r.required("version", manifest.version);
  r.optional("url", manifest.url);
  r.optional("sha256", manifest.sha256);
  return r.finish(std::move(manifest));
}

}  // namespace vardel::utils

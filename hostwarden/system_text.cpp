/*
 * Turns raw text from docker, systemctl, findmnt, /proc and the hostapd file into structs, and
 * turns those structs into JSON. It runs no commands and opens no files: callers pass the text in,
 * the parsers cut it with text_lines or split_pieces, and a number or layout they can't read comes
 * back as a MainError or a null field, depending on the source. A Wi-Fi change needs validate_wifi
 * to pass before rewrite_hostapd, which writes values verbatim. Processor load takes two calls of
 * parse_cpu_sample some time apart, with cpu_difference between them. The functions share no
 * mutable state.
 */
#include "hostwarden/system_text.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "reloadable_log/log.hpp"
#include "text/ascii.hpp"
#include "formats/json.hpp"

namespace vardel::hostwarden {

namespace {

constexpr std::string_view kTextTarget = "hostwarden::routes";

// A fixed ASCII set, so the result doesn't depend on the locale and bytes above 127 are never
// taken for space. split_pieces uses the same set without '\v'.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// One fixed text for every integer failure, so an empty or overflowing number reports the same
// message as a bad digit.
MainError parse_int_error() { return MainError(MainError::Kind::ParseIntError, "invalid digit found in string"); }
MainError parse_float_error() { return MainError(MainError::Kind::ParseFloatError, "invalid float literal"); }

// Reads the whole text as a decimal number or returns null: "42" gives 42, while "42 ", "", "4x"
// and a value outside I's range give null. Callers must trim first, since surrounding space isn't
// skipped.
template <class I>
std::optional<I> parse_integer(std::string_view text) {
  // std::from_chars doesn't accept a leading '+', so one is removed here. A second sign is then
  // refused, as otherwise "+-5" would be read as -5 for a signed type.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // For unsigned types a '-' is refused before conversion, so "-0" is null as well.
  if constexpr (std::is_unsigned_v<I>) {
    if (text.front() == '-') return std::nullopt;
  }
  I value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: from_chars reports success for "12ab" after reading "12", and only the
  // end pointer shows that text was left over.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// substr clamps its length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Subtraction that stops at zero: 3 minus 5 gives 0 and doesn't wrap to a huge unsigned number.
std::uint64_t floored(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The test subtracts from the maximum before anything is added, so the check itself can't
// overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// KiB to bytes, so 4 becomes 4096. From 2^54 KiB upwards the shift would drop high bits, and the
// result is held at the maximum.
std::uint64_t saturating_shift_kib(std::uint64_t kib) {
  return kib > (std::numeric_limits<std::uint64_t>::max() >> 10) ? std::numeric_limits<std::uint64_t>::max()
                                                                 : kib << 10;
}

// An absent value is written as null and not left out, so the object has the same keys whatever
// was known.
template <class T>
void optional_field(utils::ObjectWriter& w, std::string_view key, const std::optional<T>& value) {
  if (value) {
    w.field(key, *value);
  } else {
    w.raw_field(key, "null");
  }
}

}  // namespace

// Splits on '\n' and drops one '\r' before it. A final newline adds no empty line: "a\n\nb\n"
// gives "a", "" and "b", and an empty text gives no lines. The views point into `text`, so its
// buffer must outlive them.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a '\r' that belongs to a line ending goes; one at the end of an unterminated last line
    // is kept.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// ---- services and containers ---------------------------------------------------------------------

std::expected<ContainerList, MainError> parse_docker_ps(std::string_view output) {
  // Expects one JSON object per line. Empty output gives an empty list, but a single bad line,
  // even a blank one, fails the whole call and discards what was read before it.
  ContainerList list;
  for (std::string_view line : text_lines(output)) {
    auto tree = utils::parse_json(line);
    // These point into `tree`, which lives for one pass of the loop, so the strings are copied
    // into DockerInfo before the pass ends. They stay null for bad JSON, a value that isn't an
    // object, a missing key or a value that isn't a string, and one test below covers all these
    // cases.
    const utils::Json* names = nullptr;
    const utils::Json* status = nullptr;
    if (tree && tree->is_object()) {
      auto n = tree->find("Names");
      auto s = tree->find("Status");
      if (n != tree->end() && n->is_string()) names = &*n;
      if (s != tree->end() && s->is_string()) status = &*s;
    }
    if (names == nullptr || status == nullptr) {
      return std::unexpected(MainError::custom(fmt::format("Could not parse: {}.", line)));
    }
    DockerInfo info{names->get<std::string>(), status->get<std::string>()};
    // A later line with the same name replaces the earlier entry.
    list.insert_or_assign(info.names, std::move(info));
  }
  return list;
}

// Reads one unit's "Name=value" lines. It never fails: odd lines are logged, unreadable numbers
// become null, and a block without an Id returns an empty id, which parse_systemctl_show turns
// into an error.
ServiceInfo parse_systemctl_show_group_to_struct(std::string_view block, std::optional<std::int64_t> monotonic_micros) {
  ServiceInfo info;
  // Turns a monotonic stamp in microseconds into seconds elapsed: with the clock at 10000000 and a
  // stamp of 7500000 the result is 2.5. A stamp of 0 means the event hasn't happened, so the field
  // stays null, as it does when the clock reading is missing.
  auto since = [&](std::string_view value, std::optional<double>& out) {
    auto stamp = parse_integer<std::int64_t>(value);
    if (!stamp || *stamp == 0 || !monotonic_micros) return;
    // A signed 64-bit difference (wrapping, as the clock and the stamp are both in range anyway).
    const auto difference =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(*monotonic_micros) - static_cast<std::uint64_t>(*stamp));
    out = static_cast<double>(difference) / 1000000.0;
  };
  for (std::string_view raw : text_lines(block)) {
    std::string_view line = trim_space(raw);
    // Cuts at each '=', so "Id=a" gives two parts and "Id=" gives a second part that is empty.
    // There is always at least one part, which makes parts[0] valid even for a blank line.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      auto eq = line.find('=', start);
      parts.push_back(line.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start));
      if (eq == std::string_view::npos) break;
      start = eq + 1;
    }
    // Only a warning: the line is still used below, with its second part as the value if it has
    // one.
    if (parts.size() != 2) LOG_WARN(kTextTarget, "Expected two parts separated by '=': {}", line);
    const std::string_view name = parts[0];
    // A known name without "=" has no value: its field stays as it was.
    const std::optional<std::string_view> value =
        parts.size() > 1 ? std::optional<std::string_view>(parts[1]) : std::nullopt;
    if (name == "Id") {
      if (value) info.id = std::string(*value);
    } else if (name == "LoadState") {
      if (value) info.load_state = std::string(*value);
    } else if (name == "ActiveState") {
      if (value) info.active_state = std::string(*value);
    } else if (name == "SubState") {
      if (value) info.sub_state = std::string(*value);
    } else if (name == "MemoryCurrent") {
      // Text that isn't a number in range, such as "[not set]", makes the field null and doesn't
      // fail the unit.
      if (value) info.memory_current = parse_integer<std::uint32_t>(*value);
    } else if (name == "ExecMainStartTimestampMonotonic") {
      if (value) since(*value, info.time_since_start);
    } else if (name == "ExecMainExitTimestampMonotonic") {
      if (value) since(*value, info.time_since_exit);
    } else if (name == "ExecMainCode") {
      if (value) info.exec_main_code = parse_integer<std::uint8_t>(*value);
    } else if (name == "ExecMainStatus") {
      if (value) info.exec_main_status = parse_integer<std::uint8_t>(*value);
    } else {
      LOG_WARN(kTextTarget, "Unexpected field: {}", name);
    }
  }
  // Stale exit data: started again after it last ended (or an end without a known start). A null
  // time counts as less than any number.
  const bool start_before_exit =
      info.time_since_exit.has_value() && (!info.time_since_start || *info.time_since_start < *info.time_since_exit);
  // For example, started 5 seconds ago and ended 20 seconds ago means the unit is running again,
  // so the exit time, code and status describe the previous run and are cleared together. Started
  // 20 and ended 5 seconds ago keeps them.
  if (start_before_exit) {
    info.time_since_exit.reset();
    info.exec_main_code.reset();
    info.exec_main_status.reset();
  }
  return info;
}

// Splits the output into one block per unit at each blank line. Any block without an Id fails the
// whole call, and that includes the single empty block that an empty output yields. A repeated Id
// keeps the last block.
std::expected<ServiceList, MainError> parse_systemctl_show(std::string_view output,
                                                           std::optional<std::int64_t> monotonic_micros) {
  ServiceList list;
  for (std::size_t start = 0;;) {
    auto gap = output.find("\n\n", start);
    std::string_view block = output.substr(start, gap == std::string_view::npos ? std::string_view::npos : gap - start);
    ServiceInfo info = parse_systemctl_show_group_to_struct(block, monotonic_micros);
    if (info.id.empty()) {
      return std::unexpected(MainError::custom(fmt::format("Could not get Id for group: {}.", block)));
    }
    list.insert_or_assign(info.id, std::move(info));
    if (gap == std::string_view::npos) break;
    // Skips both newlines of the gap. The single newline that may end the last block does no harm,
    // since text_lines adds no line for it.
    start = gap + 2;
  }
  return list;
}

// Each inner object is built in its own string and finished before raw_field places it in the
// outer one, because raw_field takes text that is already JSON.
std::string to_json(const ContainerList& list) {
  std::string out;
  utils::ObjectWriter outer(out);
  for (const auto& [name, info] : list) {
    std::string value;
    utils::ObjectWriter w(value);
    w.field("Names", info.names);
    w.field("Status", info.status);
    w.finish();
    outer.raw_field(name, value);
  }
  outer.finish();
  return out;
}

// Works like the container version, except that unknown values are written as null.
std::string to_json(const ServiceList& list) {
  std::string out;
  utils::ObjectWriter outer(out);
  for (const auto& [id, info] : list) {
    std::string value;
    utils::ObjectWriter w(value);
    w.field("Id", info.id);
    optional_field(w, "MemoryCurrent", info.memory_current);
    optional_field(w, "LoadState", info.load_state);
    optional_field(w, "ActiveState", info.active_state);
    optional_field(w, "SubState", info.sub_state);
    optional_field(w, "ExecMainCode", info.exec_main_code);
    optional_field(w, "ExecMainStatus", info.exec_main_status);
    optional_field(w, "time_since_start", info.time_since_start);
    optional_field(w, "time_since_exit", info.time_since_exit);
    w.finish();
    outer.raw_field(id, value);
  }
  outer.finish();
  return out;
}

// ---- Wi-Fi hotspot ------------------------------------------------------------------------------

namespace {
// Matched from the first column, with the '=' included, so "#ssid=" and "ignore_broadcast_ssid="
// don't count as an SSID line.
constexpr std::string_view kSsid = "ssid=";
constexpr std::string_view kPassphrase = "wpa_passphrase=";
constexpr std::string_view kCountryCode = "country_code=";
constexpr std::string_view kChannel = "channel=";
}  // namespace

// Keys that don't appear stay null and other lines are ignored. If a key appears twice, the last
// line wins.
std::expected<WifiConfig, MainError> parse_hostapd(std::string_view text) {
  WifiConfig config;
  for (std::string_view line : text_lines(text)) {
    if (starts_with(line, kSsid)) {
      config.ssid = std::string(line.substr(kSsid.size()));
    } else if (starts_with(line, kPassphrase)) {
      config.passphrase = std::string(line.substr(kPassphrase.size()));
    } else if (starts_with(line, kCountryCode)) {
      config.country_code = std::string(line.substr(kCountryCode.size()));
    } else if (starts_with(line, kChannel)) {
      auto channel = parse_integer<std::int32_t>(line.substr(kChannel.size()));
      // A channel that isn't a number fails the whole read, where the text settings are taken as
      // they are.
      if (!channel) return std::unexpected(parse_int_error());
      config.channel = *channel;
    }
  }
  return config;
}

// Returns the message for the first rule broken, or null if the settings can be written. Absent
// fields aren't checked, since they mean no change.
std::optional<std::string> validate_wifi(const WifiConfig& config) {
  auto has_line_end = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
  if (config.ssid) {
    if (config.ssid->empty()) return "SSID can't be empty";
    // size() counts bytes, so the limit is on the UTF-8 length: 17 two-byte letters make 34 bytes
    // and are refused.
    if (config.ssid->size() > 32) return "SSID can't be longer than 32 characters";
    // The value becomes part of one line in the hostapd file; a line ending inside it would start
    // another setting there.
    if (has_line_end(*config.ssid)) return "SSID can't contain line ending characters";
  }
  if (config.passphrase) {
    const std::string& p = *config.passphrase;
    if (p.size() < 8) return "Passphrase can't be shorter than 8 characters";
    // hostapd refuses a passphrase of 64 characters (that length is a raw key in hex).
    if (p.size() > 63) return "Passphrase can't be longer than 63 characters";
    // Tested before the loop below, which would also refuse these characters but with a less exact
    // message.
    if (has_line_end(p)) return "Passphrase can't contain line ending characters";
    for (char c : p) {
      // Bytes above 127 fail whether char is signed or not: they are either negative, and so below
      // 0x20, or above 0x7e.
      if (c < 0x20 || c > 0x7e) return "Passphrase must be printable ASCII";
    }
  }
  if (config.country_code) {
    if (config.country_code->size() != 2) return "Country code must be 2 characters";
    for (char c : *config.country_code) {
      if (c < 'A' || c > 'Z') return "Country code is invalid";
    }
  }
  if (config.channel && (*config.channel < 1 || *config.channel > 11)) return "Channel must be between 1 and 11";
  return std::nullopt;
}

// Copies the old text line by line, putting new values in place of the old lines so that the order
// and all other lines, comments included, are kept. Settings with no line in the file are appended
// at the end. With only a channel of 6 given, "ssid=a\nchannel=1\n" becomes "ssid=a\nchannel=6\n".
// The values are written without escaping.
HostapdRewrite rewrite_hostapd(std::string_view old_text, const WifiConfig& config) {
  HostapdRewrite result;
  // Copies that mark what is still to be written. Each is cleared once its line is out, so the
  // appending step after the loop can't write it a second time.
  std::optional<std::string> ssid = config.ssid;
  std::optional<std::string> passphrase = config.passphrase;
  std::optional<std::string> country_code = config.country_code;
  // (A flag and a number rather than an optional: g++ 12 warns wrongly on the optional here.)
  bool channel_pending = config.channel.has_value();
  const std::int32_t channel = config.channel.value_or(0);
  std::optional<std::string> file_ssid;
  std::string& out = result.text;
  for (std::string_view line : text_lines(old_text)) {
    // Unlike the other keys, the prefix is tested alone, because an SSID line that isn't replaced
    // must still be noted in file_ssid.
    if (starts_with(line, kSsid)) {
      if (ssid) {
        out += fmt::format("ssid={}\n", *ssid);
        ssid.reset();
        continue;
      }
      file_ssid = std::string(line.substr(kSsid.size()));
    } else if (starts_with(line, kPassphrase) && passphrase) {
      out += fmt::format("wpa_passphrase={}\n", *passphrase);
      passphrase.reset();
      continue;
    } else if (starts_with(line, kCountryCode) && country_code) {
      out += fmt::format("country_code={}\n", *country_code);
      country_code.reset();
      continue;
    } else if (starts_with(line, kChannel) && channel_pending) {
      out += fmt::format("channel={}\n", channel);
      channel_pending = false;
      continue;
    }
    // text_lines removed the line endings, so the result has '\n' throughout, also after a last
    // line that had none.
    out += line;
    out += '\n';
  }
  if (ssid) out += fmt::format("ssid={}\n", *ssid);
  if (passphrase) out += fmt::format("wpa_passphrase={}\n", *passphrase);
  if (country_code) out += fmt::format("country_code={}\n", *country_code);
  if (channel_pending) out += fmt::format("channel={}\n", channel);
  // The name in effect after the rewrite: the new one if given, else the one kept from the file,
  // else null.
  result.ssid = config.ssid ? config.ssid : file_ssid;
  return result;
}

std::string to_json(const WifiConfig& config) {
  std::string out;
  utils::ObjectWriter w(out);
  optional_field(w, "ssid", config.ssid);
  optional_field(w, "passphrase", config.passphrase);
  optional_field(w, "country_code", config.country_code);
  optional_field(w, "channel", config.channel);
  w.finish();
  return out;
}

std::string to_json(const WifiResponse& response) {
  std::string out;
  utils::ObjectWriter w(out);
  w.field("message", response.message);
  optional_field(w, "ssid", response.ssid);
  w.finish();
  return out;
}

// ---- system statistics --------------------------------------------------------------------------

std::optional<double> parse_f64(std::string_view text) {
  // The sign is taken off here and applied at the end, because from_chars refuses a leading '+'.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would accept a '-' of its own, so without this test "+-5" would pass.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // Matched in full and without regard to case, so "INF" is read but "infin" is refused by the
  // character check below.
  for (std::string_view word : {"inf", "infinity"}) {
    if (utils::ascii_iequals(text, word)) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
  }
  if (utils::ascii_iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Digits, '.', and an exponent only (from_chars would also take "nan(...)" and the like).
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comes before the range test and also catches text with no number at all, such as ".", where
  // from_chars stops at the first character. For a number out of range the end pointer still lies
  // past the whole number, so "1e999" goes on to the branch below.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range: an infinity (or a zero for an underflow), as Rust reads it.
    bool exponent_negative = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    // from_chars leaves `value` unchanged when out of range, so it is set here: "1e999" gives
    // infinity and "1e-999" gives zero.
    value = exponent_negative ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_integer<std::uint64_t>(text); }

// Runs of space count as one separator, and space at either end gives no empty pieces: " a  b\n"
// gives "a" and "b". The pieces are views into `text`. The '\v' character is treated as part of a
// piece.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i]) && text[i] != '\v') ++i;
    std::size_t start = i;
    while (i < text.size() && !(is_space(text[i]) && text[i] != '\v')) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// The kernel writes two numbers, the uptime and the idle time, in seconds; both must be present
// but only the first is read.
std::expected<double, MainError> parse_uptime(std::string_view text) {
  auto pieces = split_pieces(text);
  if (pieces.size() != 2) return std::unexpected(MainError::custom("Failed to parse `/proc/uptime` output"));
  auto value = parse_f64(pieces[0]);
  if (!value) return std::unexpected(parse_float_error());
  return *value;
}

std::expected<std::array<double, 3>, MainError> parse_loadavg(std::string_view text) {
  auto pieces = split_pieces(text);
  // The line has five pieces, such as "0.10 0.20 0.30 1/234 5678". The last two are needed for the
  // count only.
  if (pieces.size() != 5) return std::unexpected(MainError::custom("Failed to parse `/proc/loadavg` output"));
  std::array<double, 3> loads{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = parse_f64(pieces[i]);
    if (!value) return std::unexpected(parse_float_error());
    loads[i] = *value;
  }
  return loads;
}

// Expects a single row of seven columns with no header: total bytes in the third, used bytes in
// the fourth and the mount path in the last. Any other number of pieces is an error, so a change
// to the columns requested from findmnt must be matched here.
std::expected<DiskUsage, MainError> parse_findmnt(std::string_view text) {
  auto pieces = split_pieces(text);
  if (pieces.size() != 7) return std::unexpected(MainError::custom("Failed to parse `findmnt` output"));
  DiskUsage disk;
  disk.mount_path = std::string(pieces[6]);
  auto used = parse_u64(pieces[3]);
  if (!used) return std::unexpected(parse_int_error());
  auto total = parse_u64(pieces[2]);
  if (!total) return std::unexpected(parse_int_error());
  disk.used_bytes = *used;
  disk.total_bytes = *total;
  return disk;
}

// Counters missing from the text stay 0, while a known counter that can't be read fails the call.
// The sums are done in KiB and turned into bytes only at the end.
std::expected<MemoryUsage, MainError> parse_meminfo(std::string_view text) {
  // In this order: the first prefix a line begins with selects its counter.
  static constexpr std::string_view kPrefixes[] = {
      "MemTotal:",     "MemFree:",   "MemAvailable:", "Buffers:", "Cached:",  "Shmem:",
      "SReclaimable:", "SwapTotal:", "SwapFree:",     "Zswap:",   "Zswapped:"};
  // Indexes `kib` by name, so it must keep the same order as kPrefixes.
  enum { MemTotal, MemFree, MemAvailable, Buffers, Cached, Shmem, SReclaimable, SwapTotal, SwapFree, Zswap, Zswapped };
  std::array<std::uint64_t, std::size(kPrefixes)> kib{};
  for (std::string_view line : text_lines(text)) {
    // Removes the unit so that the rest can be read as a number; trim_space then takes the padding
    // on both sides. Lines without a unit pass unchanged.
    if (line.size() >= 2 && line.substr(line.size() - 2) == "kB") line.remove_suffix(2);
    for (std::size_t i = 0; i < std::size(kPrefixes); ++i) {
      // The colon in each prefix keeps "Zswap:" from matching a "Zswapped:" line, and
      // "SwapCached:" doesn't begin with "Cached:".
      if (!starts_with(line, kPrefixes[i])) continue;
      auto value = parse_u64(trim_space(line.substr(kPrefixes[i].size())));
      if (!value) return std::unexpected(parse_int_error());
      kib[i] = *value;
      break;
    }
  }
  const std::uint64_t not_used = saturating_add(
      saturating_add(saturating_add(saturating_add(kib[MemFree], kib[Buffers]), kib[Cached]), kib[SReclaimable]),
      kib[Zswap]);
  // With a total of 1000, free 200, buffers 50, cached 300 and reclaimable 50, not_used is 600 and
  // used is 400. If the counters add up to more than the total, say 1100, used falls back to total
  // less free, here 800.
  const std::uint64_t used =
      kib[MemTotal] >= not_used ? kib[MemTotal] - not_used : floored(kib[MemTotal], kib[MemFree]);
  // Cached includes shared memory, which is reported separately, so it is taken out: 300 + 50 -
  // 100 gives 250.
  const std::uint64_t cache = floored(saturating_add(kib[Cached], kib[SReclaimable]), kib[Shmem]);
  // An available figure above the total can't be right, so the free memory is given in its place.
  const std::uint64_t available = kib[MemAvailable] > kib[MemTotal] ? kib[MemFree] : kib[MemAvailable];
  MemoryUsage memory;
  memory.used_bytes = saturating_shift_kib(used);
  memory.shared_bytes = saturating_shift_kib(kib[Shmem]);
  memory.compressed_bytes = saturating_shift_kib(kib[Zswapped]);
  memory.buffers_bytes = saturating_shift_kib(kib[Buffers]);
  memory.cache_bytes = saturating_shift_kib(cache);
  memory.available_bytes = saturating_shift_kib(available);
  memory.total_bytes = saturating_shift_kib(kib[MemTotal]);
  memory.swap_used_bytes = saturating_shift_kib(floored(kib[SwapTotal], kib[SwapFree]));
  memory.swap_total_bytes = saturating_shift_kib(kib[SwapTotal]);
  return memory;
}

// Reads the totals since boot from the summary line of /proc/stat; one sample alone is no current
// load. If no such line is found, all the counters are 0 and this isn't an error.
std::expected<CpuUsage, MainError> parse_cpu_sample(std::string_view text) {
  enum { User, Nice, System, Idle, Iowait, Irq, Softirq, Steal, Guest, GuestNice };
  std::array<std::uint64_t, 10> counters{};
  for (std::string_view line : text_lines(text)) {
    // The space after "cpu" leaves out the lines of single processors, "cpu0" and so on.
    if (!starts_with(line, "cpu ")) continue;
    auto pieces = split_pieces(line.substr(4));
    if (pieces.size() != counters.size()) {
      return std::unexpected(MainError::custom("Failed to parse `/proc/stat` output"));
    }
    for (std::size_t i = 0; i < counters.size(); ++i) {
      auto value = parse_u64(pieces[i]);
      if (!value) return std::unexpected(parse_int_error());
      counters[i] = *value;
    }
    break;
  }
  CpuUsage sample;
  // The kernel counts guest time in user time too, and guest nice time in nice time. It is
  // subtracted here and added to virtual_ below, so the total counts it once: user 500 with guest
  // 100 gives normal 400 and virtual_ 100.
  sample.normal = floored(counters[User], counters[Guest]);
  sample.nice = floored(counters[Nice], counters[GuestNice]);
  sample.kernel = saturating_add(saturating_add(counters[System], counters[Irq]), counters[Softirq]);
  sample.virtual_ = saturating_add(saturating_add(counters[Steal], counters[Guest]), counters[GuestNice]);
  // Idle and I/O wait time enter only the total. The total less the other four fields is therefore
  // the time the processors were not busy.
  sample.total = saturating_add(
      saturating_add(
          saturating_add(saturating_add(saturating_add(sample.normal, sample.nice), sample.kernel), sample.virtual_),
          counters[Idle]),
      counters[Iowait]);
  return sample;
}

// The time spent between two samples, with the newer one first. A counter that went backwards
// gives 0. The initialisers go by position, so they must follow the order in which CpuUsage
// declares its fields.
CpuUsage cpu_difference(const CpuUsage& now, const CpuUsage& before) {
  return CpuUsage{floored(now.nice, before.nice), floored(now.normal, before.normal),
                  floored(now.kernel, before.kernel), floored(now.virtual_, before.virtual_),
                  floored(now.total, before.total)};
}

std::string to_json(const SystemStats& stats) {
  std::string out;
  utils::ObjectWriter w(out);
  w.field("uptime", stats.uptime);
  // The array is put together by hand and goes in through raw_field, as the numbers are already
  // JSON text.
  std::string loads = "[";
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) loads += ',';
    utils::append_f64(loads, stats.load_average[i]);
  }
  loads += ']';
  w.raw_field("load_average", loads);
  {
    std::string disk;
    utils::ObjectWriter d(disk);
    d.field("mount_path", stats.disk.mount_path);
    d.field("used_bytes", stats.disk.used_bytes);
    d.field("total_bytes", stats.disk.total_bytes);
    d.finish();
    w.raw_field("disk", disk);
  }
  {
    const MemoryUsage& m = stats.memory;
    std::string memory;
    utils::ObjectWriter o(memory);
    o.field("used_bytes", m.used_bytes);
    o.field("shared_bytes", m.shared_bytes);
    o.field("compressed_bytes", m.compressed_bytes);
    o.field("buffers_bytes", m.buffers_bytes);
    o.field("cache_bytes", m.cache_bytes);
    o.field("available_bytes", m.available_bytes);
    o.field("total_bytes", m.total_bytes);
    o.field("swap_used_bytes", m.swap_used_bytes);
    o.field("swap_total_bytes", m.swap_total_bytes);
    o.finish();
    w.raw_field("memory", memory);
  }
  // Without a processor reading the key is still written, as null, so a reader can tell "not
  // known" from a load of zero.
  if (stats.cpu) {
    std::string cpu;
    utils::ObjectWriter c(cpu);
    c.field("nice", stats.cpu->nice);
    c.field("normal", stats.cpu->normal);
    c.field("kernel", stats.cpu->kernel);
    c.field("virtual", stats.cpu->virtual_);
    c.field("total", stats.cpu->total);
    c.finish();
    w.raw_field("cpu", cpu);
  } else {
    w.raw_field("cpu", "null");
  }
  w.finish();
  return out;
}

}  // namespace vardel::hostwarden

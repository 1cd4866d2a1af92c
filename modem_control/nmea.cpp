/*
 * Turns the fields of one RMC sentence into a record and reshapes its date and time texts. A
 * sentence is cut by split_nmea_fields into views, which from_list copies or parses into the
 * record; pre_parse_date and pre_parse_time work on single texts. Unreadable fields become X or 0,
 * while too few fields or a misshapen date or time give nothing and a warning. That warning goes
 * to the innermost NmeaFaults on the thread, or to the log under the repeat rule when there is
 * none. The views point into the caller's sentence, which must outlive them.
 */
#include "modem_control/nmea.hpp"

#include "modem_control/text.hpp"
#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/utf8.hpp"

namespace vardel::modem_control {

namespace {

constexpr const char* kNmeaTarget = "modem_control::mmcli";
// Positions 0..13 of an RMC sentence.
constexpr std::size_t kRmcPositions = 14;
// Positions 0 to 11 must be present, even if empty; 12 and 13 may be missing.
constexpr std::size_t kRmcMinFields = 12;

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and pass as
    // ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Exactly one character (one UTF-8 scalar), else X.
char32_t read_char(std::string_view field) {
  if (field.empty()) return kNmeaUnreadableChar;
  const auto seq = utils::utf8_sequence_at(field);
  if (!seq.valid || seq.length != field.size()) return kNmeaUnreadableChar;
  // The cast to unsigned char comes first, or a signed byte would spread its sign into the upper
  // bits. Bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(field[i])); };
  switch (seq.length) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// An empty or unreadable field reads as 0, so a missing speed looks the same as standing still.
float read_float(std::string_view field) { return parse_f32(field).value_or(0.0F); }

// A GPS that sends a malformed sentence sends it again every second: these lines follow the repeat
// rule.
log::RepeatedLine& length_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& date_line() {
  static log::RepeatedLine line;
  return line;
}
log::RepeatedLine& time_line() {
  static log::RepeatedLine line;
  return line;
}

}  // namespace

namespace {
thread_local NmeaFaults* current_faults = nullptr;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "; ";
    out += item;
  }
  return out;
}
}  // namespace

// Collectors nest as a stack through outer_: the newest takes the faults until it ends, then the
// one before it takes over again. They must end in reverse order, on the thread that made them.
NmeaFaults::NmeaFaults() : outer_(current_faults) { current_faults = this; }
NmeaFaults::~NmeaFaults() { current_faults = outer_; }

bool NmeaFaults::collect(std::string_view condition, std::string_view text) {
  if (current_faults == nullptr) return false;
  current_faults->conditions_.emplace_back(condition);
  current_faults->texts_.emplace_back(text);
  return true;
}

std::string NmeaFaults::text() const { return joined(texts_); }
std::string NmeaFaults::condition() const { return joined(conditions_); }

std::vector<std::string_view> split_nmea_fields(std::string_view sentence) {
  std::vector<std::string_view> fields;
  fields.reserve(kMaxNmeaFields);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = sentence.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(sentence.substr(start));
      return fields;
    }
    // Reached with a comma still ahead. Exactly 15 fields end in the branch above; of 20 fields,
    // those at 14 to 18 are dropped and the last one lands at index 14.
    if (fields.size() == kMaxNmeaFields - 1) {
      // Fields past the record's positions are never read: only the last one, for its checksum.
      fields.push_back(sentence.substr(sentence.rfind(',') + 1));
      return fields;
    }
    fields.push_back(sentence.substr(start, comma - start));
    start = comma + 1;
  }
}

NmeaGprmc::Split NmeaGprmc::split_checksum(std::string_view field) noexcept {
  const std::size_t star = field.find('*');
  if (star == std::string_view::npos) return {field, {}};
  return {field.substr(0, star), field.substr(star + 1)};
}

std::optional<NmeaGprmc> NmeaGprmc::from_list(const std::vector<std::string>& fields) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  return from_list(views);
}

std::optional<NmeaGprmc> NmeaGprmc::from_list(const std::vector<std::string_view>& fields) {
  if (fields.size() < kRmcMinFields) {
    if (!NmeaFaults::collect("NMEA response length mismatch", "NMEA response length mismatch")) {
      LOG_WARN_REPEAT(length_line(), kNmeaTarget, "NMEA response length mismatch");
    }
    return std::nullopt;
  }
  const std::size_t last = fields.size() - 1;
  const Split tail = split_checksum(fields[last]);
  const auto at = [&](std::size_t i) -> std::string_view {
    // Tested first, so that the last field loses its checksum wherever it stands. With 12 fields
    // ending in "W*6A", position 11 reads W, the checksum is 6A, and positions 12 and 13 read as
    // empty, hence X.
    if (i == last) return tail.data;
    if (i < fields.size()) return fields[i];
    return {};
  };
  static_assert(kRmcPositions == 14);
  NmeaGprmc r;
  r.sentence_id = std::string(at(0));
  r.time = std::string(at(1));
  r.status = read_char(at(2));
  r.latitude = read_float(at(3));
  r.lat_direction = read_char(at(4));
  r.longitude = read_float(at(5));
  r.lon_direction = read_char(at(6));
  r.speed_knots = read_float(at(7));
  r.course = read_float(at(8));
  r.date = std::string(at(9));
  r.variation = read_float(at(10));
  r.variation_direction = read_char(at(11));
  r.mode = read_char(at(12));
  r.navigation_status = read_char(at(13));
  r.checksum = std::string(tail.checksum);
  return r;
}

std::optional<std::string> NmeaGprmc::pre_parse_date(std::string_view text) {
  // Only ASCII is sliced by position: a multi-byte character is as unreadable as a wrong length.
  if (text.size() != 6 || !is_ascii(text)) {
    if (!NmeaFaults::collect("NmeaGprmc::pre_parse_date invalid length", "NmeaGprmc::pre_parse_date invalid length")) {
      LOG_WARN_REPEAT(date_line(), kNmeaTarget, "NmeaGprmc::pre_parse_date invalid length");
    }
    return std::nullopt;
  }
  // "230394" becomes "2094-03-23": the century is fixed, and only length and ASCII were checked.
  std::string out = "20";
  out.append(text.substr(4, 2));
  out += '-';
  out.append(text.substr(2, 2));
  out += '-';
  out.append(text.substr(0, 2));
  return out;
}

std::optional<std::string> NmeaGprmc::pre_parse_time(std::string_view text) {
  // Nine characters are hhmmss, a dot and two decimals: "123519" is refused, "123519.00" gives
  // "12:35:19.00".
  if (text.size() < 9 || !is_ascii(text)) {
    if (!NmeaFaults::collect("NmeaGprmc::pre_parse_time invalid end length",
                             "NmeaGprmc::pre_parse_time invalid end length")) {
      LOG_WARN_REPEAT(time_line(), kNmeaTarget, "NmeaGprmc::pre_parse_time invalid end length");
    }
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.append(text.substr(0, 2));
  out += ':';
  out.append(text.substr(2, 2));
  out += ':';
  out.append(text.substr(4));
  return out;
}

}  // namespace vardel::modem_control

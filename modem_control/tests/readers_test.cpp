// labels: unit modem_control
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modem_control/gps.hpp"
#include "modem_control/mmcli.hpp"
#include "modem_control/mmcli_records.hpp"
#include "modem_control/modem_error.hpp"
#include "modem_control/network_data.hpp"
#include "modem_control/nmcli.hpp"
#include "modem_control/nmea.hpp"
#include "modem_control/signal_info.hpp"
#include "modem_control/tests/replies.hpp"
#include "modem_control/text.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/log_capture.hpp"

using namespace vardel::modem_control;
namespace replies = vardel::modem_control::test_replies;
using ::testing::HasSubstr;
using ::testing::Not;
using vardel::log::Level;
using vardel::testing::LogCapture;
using vardel::utils::IoError;
using vardel::utils::IoErrorKind;
using vardel::utils::Json;

namespace {

// The reply with one member removed or replaced (a JSON pointer such as /modem/generic/physdev).
std::string edited(const std::string& reply, const std::string& pointer, const Json* replacement = nullptr) {
  // The edit is made on a parsed tree and written out again, so the result is valid JSON and
  // differs from the reply in one member only. A failed read then comes from that member.
  Json tree = Json::parse(reply);
  const Json::json_pointer ptr(pointer);
  if (replacement != nullptr) {
    // Indexing by pointer creates a member that is not there yet. This is how a threshold gets
    // into the refresh object of the signal reply.
    tree[ptr] = *replacement;
  } else {
    // Erasing works on the enclosing object: /modem/generic/physdev splits into /modem/generic and
    // physdev. Erasing an absent key does nothing, so a misspelt last part would hand back the
    // reply unchanged.
    tree[ptr.parent_pointer()].erase(ptr.back());
  }
  return tree.dump();
}

}  // namespace

// ---- records -----------------------------------------------------------------------------------

TEST(MmcliRecords, DetailsReplyReadsEveryTableKey) {
  auto details = read_mmcli_reply<mmcli::ManagedModem>(replies::kDetails);
  ASSERT_TRUE(details.has_value()) << details.error().to_string();
  const auto& m = details->modem;
  EXPECT_EQ(m.threegpp.imei, "867698040123456");
  EXPECT_EQ(m.threegpp.eps.initial_bearer.settings.apn, "farm.apn");
  EXPECT_EQ(m.threegpp.eps.initial_bearer.settings.password, "s3cret-pw");
  ASSERT_TRUE(m.threegpp.five_gnr.has_value());
  // The modem's "--" stays as text in the record. Turning it into "no value" is left to later
  // steps such as SignalInfo.
  EXPECT_EQ(m.threegpp.five_gnr->registration_settings->mico_mode, "--");
  EXPECT_EQ(m.threegpp.packet_service_state, "attached");
  EXPECT_EQ(m.cdma.sid, "--");
  EXPECT_EQ(m.generic.sim, "/org/freedesktop/ModemManager1/SIM/0");
  // Numbers arrive as JSON texts and are kept so; the reader does not convert them.
  EXPECT_EQ(m.generic.signal_quality.value, "67");
  EXPECT_EQ(m.generic.ports.size(), 3u);
  EXPECT_EQ(m.generic.physdev, "/sys/devices/usb1/1-1");
  EXPECT_FALSE(m.generic.ignored_ports.has_value());
  // Written back and read again, the record is the same.
  auto again = read_mmcli_reply<mmcli::ManagedModem>(write_mmcli_reply(*details));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *details);
}

TEST(MmcliRecords, RepliesWithAndWithoutOptionalKeys) {
  // These need names because edited() takes the replacement by pointer, where a null pointer means
  // removal. A JSON null is a real value to put in.
  const Json null_value = nullptr;
  const Json number = 5;
  struct Case {
    const char* name;
    std::string reply;
    bool reads;
    const char* error_part;  // part of the error text when it does not read
  };
  const std::string& d = replies::kDetails;
  const std::string& s = replies::kSignal;
  // An optional key may be missing or null with the same result, as the physdev rows show. A
  // required one may be neither: without model the read fails as a missing field, and with null it
  // fails on the type, where only the key's name is looked for in the error.
  const Case cases[] = {
      {"details without physdev", edited(d, "/modem/generic/physdev"), true, ""},
      {"details without primary-sim-slot", edited(d, "/modem/generic/primary-sim-slot"), true, ""},
      {"details with null physdev", edited(d, "/modem/generic/physdev", &null_value), true, ""},
      {"details without 5gnr", edited(d, "/modem/3gpp/5gnr"), true, ""},
      {"details without model", edited(d, "/modem/generic/model"), false, "missing field `model`"},
      {"details without imei", edited(d, "/modem/3gpp/imei"), false, "missing field `imei`"},
      {"details without password", edited(d, "/modem/3gpp/eps/initial-bearer/settings/password"), false,
       "missing field `password`"},
      {"details without cdma", edited(d, "/modem/cdma"), false, "missing field `cdma`"},
      {"details with a number for a text", edited(d, "/modem/generic/model", &number), false, "model"},
      {"details with null for a required text", edited(d, "/modem/generic/model", &null_value), false, "model"},
      {"signal without lte error-rate", edited(s, "/modem/signal/lte/error-rate"), true, ""},
      {"signal without lte snr", edited(s, "/modem/signal/lte/snr"), false, "missing field `snr`"},
      {"signal without 5g", edited(s, "/modem/signal/5g"), true, ""},
      {"signal without refresh", edited(s, "/modem/signal/refresh"), false, "missing field `refresh`"},
      {"signal without umts", edited(s, "/modem/signal/umts"), false, "missing field `umts`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name picks the record type: names starting with "signal" are read as ModemSignal,
    // all others as ManagedModem. A new row has to follow this.
    const bool is_signal = std::string_view(c.name).starts_with("signal");
    std::string error;
    bool read = false;
    if (is_signal) {
      auto r = read_mmcli_reply<mmcli::ModemSignal>(c.reply);
      read = r.has_value();
      // The two branches hold results of different types, so only the outcome and the error text
      // are carried out to the shared checks.
      if (!read) error = r.error().to_string();
    } else {
      auto r = read_mmcli_reply<mmcli::ManagedModem>(c.reply);
      read = r.has_value();
      if (!read) error = r.error().to_string();
    }
    EXPECT_EQ(read, c.reads) << error;
    if (!c.reads) {
      EXPECT_THAT(error, HasSubstr(c.error_part));
    }
  }
}

TEST(MmcliRecords, SignalThresholdIsReadInsideRefreshOnly) {
  auto beside = read_mmcli_reply<mmcli::ModemSignal>(replies::kSignal);
  ASSERT_TRUE(beside.has_value()) << beside.error().to_string();
  EXPECT_FALSE(beside->modem.signal.refresh.threshold.has_value());
  // Either form of "no value" passes here, an absent key or the text "--". Only a real error rate
  // would fail.
  EXPECT_FALSE(beside->modem.signal.lte.error_rate.has_value() && *beside->modem.signal.lte.error_rate != "--");
  // The trailing zero survives because the value is still text; as a number it would be -65.5.
  EXPECT_EQ(beside->modem.signal.lte.rssi, "-65.50");

  // A threshold with a single key is enough to show both things: it is picked up inside refresh,
  // and its error rate may be absent.
  const Json threshold = Json::parse(R"({"rssi":"-80"})");
  auto inside =
      read_mmcli_reply<mmcli::ModemSignal>(edited(replies::kSignal, "/modem/signal/refresh/threshold", &threshold));
  ASSERT_TRUE(inside.has_value());
  ASSERT_TRUE(inside->modem.signal.refresh.threshold.has_value());
  EXPECT_EQ(inside->modem.signal.refresh.threshold->rssi, "-80");
  EXPECT_FALSE(inside->modem.signal.refresh.threshold->error_rate.has_value());
}

TEST(MmcliRecords, WholeReplyIsRejected) {
  // A repeated key is an error. Neither the first nor the last value wins.
  const std::string repeated = R"({"modem-list":["/a/1"],"modem-list":["/a/2"]})";
  const std::string trailing = replies::kOneModem + " x";
  const std::string cut = replies::kDetails.substr(0, replies::kDetails.size() / 2);
  // Beside the damaged texts, these have the wrong shape at each level: an array where the object
  // belongs, a text where the list belongs, the fields given by position instead of by key, and a
  // number where a path belongs.
  for (const std::string& text :
       {repeated, trailing, cut, std::string(""), std::string("[]"), std::string(R"({"modem-list":"/a/1"})"),
        std::string(R"([["/a/1"]])"), std::string(R"({"modem-list":[1]})")}) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_FALSE(read_mmcli_reply<mmcli::ModemMetaData>(text).has_value());
  }
  // Only whitespace may follow the closing brace, in contrast to the " x" above.
  EXPECT_TRUE(read_mmcli_reply<mmcli::ModemMetaData>(replies::kOneModem + " \n\t").has_value());
  // The cut details reply is also read as its own type. In the loop it could fail merely for
  // having no modem-list, which would say nothing about the cut.
  EXPECT_FALSE(read_mmcli_reply<mmcli::ManagedModem>(cut).has_value());
  // Unknown keys are skipped whatever their value.
  auto extra = read_mmcli_reply<mmcli::ModemMetaData>(R"({"x":{"deep":[1,{"y":null}]},"modem-list":[]})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE(extra->modem_list.empty());
}

// ---- ModemError --------------------------------------------------------------------------------

TEST(ModemErrorTest, DisplayDebugAndModemNotFound) {
  const std::string text = "Command returned exit status: 1 with output: error: couldn't find modem\n";
  // The text ends in a newline, as command output does, and the display must pass it on unchanged.
  const auto io = ModemError::io_error(IoError::custom(IoErrorKind::Other, text));
  EXPECT_EQ(io.display(), "IoError: " + text);
  EXPECT_EQ(io.debug(), "IoError(" + IoError::custom(IoErrorKind::Other, text).debug() + ")");
  EXPECT_EQ(fmt::format("{}", io), io.display());
  EXPECT_TRUE(io.is_modem_not_found());

  // The same phrase in another kind of error does not count. Both the kind and the text decide, so
  // a parse failure that happens to quote the phrase is not taken for a missing modem.
  const auto json = ModemError::json_error(vardel::utils::JsonError("couldn't find modem"));
  EXPECT_EQ(json.display(), "JsonError: couldn't find modem");
  EXPECT_FALSE(json.is_modem_not_found());

  struct Case {
    ModemError error;
    const char* display;
    const char* debug;
  };
  // The display puts the kind before the message, while the debug form wraps the inner error's own
  // debug form. A system error therefore shows its code and kind there instead of a quoted text.
  // None of these rows holds the phrase, so none means a missing modem.
  const Case cases[] = {
      {ModemError::regex_error(TextError{"bad"}), "RegexError: bad", "RegexError(\"bad\")"},
      {ModemError::parse_float_error(FloatParseError{"invalid float literal"}),
       "ParseFloatError: invalid float literal", "ParseFloatError(\"invalid float literal\")"},
      {ModemError::parse_date_error(DateParseError{"trailing input"}), "ParseDateError: trailing input",
       "ParseDateError(\"trailing input\")"},
      {ModemError::unknown_error(TextError{"GPIO"}), "UnknownError: GPIO", "UnknownError(\"GPIO\")"},
      {ModemError::io_error(IoError::from_errno(2)), "IoError: No such file or directory (os error 2)",
       "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_FALSE(c.error.is_modem_not_found());
  }
  // The phrase anywhere in the text counts.
  EXPECT_TRUE(ModemError::io_error(IoError::custom(IoErrorKind::Other, "x couldn't find modems")).is_modem_not_found());
}

// ---- modem index -------------------------------------------------------------------------------

TEST(ModemIndex, ListTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::string index;
    const char* error;  // the ERROR line, or "" for none
  };
  // The index is what follows the last slash, or the whole path when there is none, and it must
  // consist of digits. "x1" gives an empty index without an ERROR line, as does a path ending in a
  // slash. An empty path, a list of any length but one, and an unreadable reply give an empty
  // index with one.
  const Case cases[] = {
      {"one modem", replies::kOneModem, "0", ""},
      {"index 12", R"({"modem-list":["/org/freedesktop/ModemManager1/Modem/12"]})", "12", ""},
      {"index x1", R"({"modem-list":["/org/freedesktop/ModemManager1/Modem/x1"]})", "", ""},
      {"trailing slash", R"({"modem-list":["/org/freedesktop/ModemManager1/Modem/"]})", "", ""},
      {"no slash", R"({"modem-list":["7"]})", "7", ""},
      {"two modems", R"({"modem-list":["/a/Modem/0","/a/Modem/1"]})", "", "Incorrect number of modem paths found"},
      {"no modem", R"({"modem-list":[]})", "", "Incorrect number of modem paths found"},
      {"empty path", R"({"modem-list":[""]})", "", "No modem paths found"},
      {"garbage", "garbage", "", "Unable to parse modem metadata: "},
      {"missing list", "{}", "", "Unable to parse modem metadata: missing field `modem-list`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vardel::log::flush_repeated_lines();  // each case's lines written, not counted as repeats
    LogCapture log;
    EXPECT_EQ(modem_index_from_list(c.reply), c.index);
    const auto lines = log.lines_for("modem_control::mmcli");
    // Rows that expect an error start at false. For them each ERROR line must begin with the given
    // text, and at least one must have been written.
    bool found = std::string_view(c.error).empty();
    for (const auto& [level, message] : lines) {
      if (level == Level::Error) {
        EXPECT_THAT(message, ::testing::StartsWith(c.error));
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
  LogCapture log;
  modem_index_from_list(R"({"modem-list":["/org/freedesktop/ModemManager1/Modem/x1"]})");
  // The index is logged as found, before the digit check turns it into an empty result, so the log
  // still shows what the modem reported.
  EXPECT_TRUE(log.contains(Level::Info, "modem_control::mmcli", "Modem Index: x1"));
  EXPECT_TRUE(
      log.contains(Level::Debug, "modem_control::mmcli", "Modem found at: /org/freedesktop/ModemManager1/Modem/x1"));
}

TEST(ModemIndex, IsAsciiNumeric) {
  // Empty text counts as numeric because it holds no other character, so a caller that needs a
  // digit must check for emptiness itself. The last row is a digit in Unicode but not in ASCII.
  const std::pair<const char*, bool> cases[] = {{"", true},     {"0042", true},     {"12", true},
                                                {"4 2", false}, {"x1", false},      {"-1", false},
                                                {"1.0", false}, {"\xd9\xa3", false}};  // an Arabic-Indic digit
  for (const auto& [text, numeric] : cases) EXPECT_EQ(is_ascii_numeric(text), numeric) << text;
}

TEST(NetworkManager, InternetAccessReplies) {
  // The reply is trimmed at both ends and then compared whole, so "fully" is not taken for "full".
  const std::pair<const char*, bool> cases[] = {{"full\n", true}, {"  full \r\n", true}, {"limited\n", false},
                                                {"none", false},  {"", false},           {"fully", false}};
  for (const auto& [reply, full] : cases) {
    vardel::log::flush_repeated_lines();  // each case's line written, not counted as a repeat
    LogCapture log;
    EXPECT_EQ(internet_access_from_reply(reply), full) << reply;
    // The line appears exactly when the answer is false, including for an empty reply.
    EXPECT_EQ(log.contains(Level::Error, "modem_control::nmcli",
                           "Internet Unavailable: NM does not have full access to the internet"),
              !full);
  }
}

// ---- NMEA --------------------------------------------------------------------------------------

TEST(Nmea, GprmcExample) {
  auto rmc = NmeaGprmc::from_list(split_nmea_fields(replies::kGprmcExample));
  ASSERT_TRUE(rmc.has_value());
  EXPECT_EQ(rmc->sentence_id, "$GPRMC");
  EXPECT_EQ(rmc->time, "123519.00");
  // Character fields hold one Unicode code point, not a byte, hence the U literals.
  // FieldsAndDefaults reads a two-byte character into one.
  EXPECT_EQ(rmc->status, U'A');
  // The latitude keeps the NMEA form of degrees and minutes: 4807.038 is 48 degrees and 7.038
  // minutes. It must not be used as decimal degrees.
  EXPECT_FLOAT_EQ(rmc->latitude, 4807.038F);
  EXPECT_EQ(rmc->lat_direction, U'N');
  EXPECT_FLOAT_EQ(rmc->speed_knots, 22.4F);
  EXPECT_FLOAT_EQ(rmc->course, 84.4F);
  EXPECT_EQ(rmc->date, "230394");
  EXPECT_FLOAT_EQ(rmc->variation, 3.1F);
  EXPECT_EQ(rmc->variation_direction, U'W');
  // 'X' stands for a character field that is absent or unusable. The checksum is cut off the last
  // field, wherever that lies in the sentence.
  EXPECT_EQ(rmc->mode, U'X');
  EXPECT_EQ(rmc->navigation_status, U'X');
  EXPECT_EQ(rmc->checksum, "6A");
  // One knot is 1.852 km/h, so 22.4 knots are about 41.48 km/h. The first check is exact because
  // it repeats the same float multiplication; the second guards the factor itself.
  EXPECT_EQ(rmc->get_sog_kmh(), 22.4F * 1.852F);
  EXPECT_NEAR(rmc->get_sog_kmh(), 41.48, 0.01);
  // The date is day, month, year, so 230394 is 23 March. The two-digit year is always placed in
  // the 2000s, which makes 94 into 2094. A fraction of zero is left out of the stamp.
  EXPECT_EQ(rmc_timestamp(*rmc), "2094-03-23T12:35:19+00:00");
  rmc->time = "123519.50";
  EXPECT_EQ(rmc_timestamp(*rmc), "2094-03-23T12:35:19.500+00:00");
}

TEST(Nmea, FieldsAndDefaults) {
  // The length warning may already have been written by an earlier test in this process, and would
  // then only be counted here. Flushing makes the next one a written line again.
  vardel::log::flush_repeated_lines();
  LogCapture log;
  // 11 fields: no record.
  EXPECT_FALSE(
      NmeaGprmc::from_list(split_nmea_fields("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1"))
          .has_value());
  // Twelve fields are the least a record needs, up to the direction of the variation. Mode and
  // navigation status may be missing.
  EXPECT_TRUE(log.contains(Level::Warn, "modem_control::mmcli", "NMEA response length mismatch"));
  // 13 fields: the mode comes from the last field's data part; navigation status absent.
  auto thirteen = NmeaGprmc::from_list(split_nmea_fields("$GNRMC,001122.000,V,,,,,,,010125,,,N*53"));
  // The last field "N*53" gives mode N and checksum 53. Empty fields do not spoil the record: an
  // empty float reads as zero and an empty character as 'X'.
  ASSERT_TRUE(thirteen.has_value());
  EXPECT_EQ(thirteen->status, U'V');
  EXPECT_EQ(thirteen->mode, U'N');
  EXPECT_EQ(thirteen->navigation_status, U'X');
  EXPECT_EQ(thirteen->latitude, 0.0F);
  EXPECT_EQ(thirteen->lat_direction, U'X');
  // Character fields of more than one character, a multi-byte character and unreadable floats.
  auto odd = NmeaGprmc::from_list(split_nmea_fields("$GPRMC,1,AB,x,\xc3\xa9,nan,E,inf,1e400,d,--,W,A,S*00"));
  ASSERT_TRUE(odd.has_value());
  // "AB" is two characters and becomes 'X'. The next field is two bytes but a single character, so
  // it is kept.
  EXPECT_EQ(odd->status, U'X');
  EXPECT_EQ(odd->lat_direction, U'\u00e9');
  EXPECT_EQ(odd->latitude, 0.0F);
  EXPECT_EQ(odd->longitude, 0.0F);
  // Infinity, NaN and a number too large for a float all read as zero, like plain text, so no such
  // value reaches the speed or course.
  EXPECT_EQ(odd->speed_knots, 0.0F);
  EXPECT_EQ(odd->course, 0.0F);
  EXPECT_EQ(odd->navigation_status, U'S');
  // A sentence of millions of fields is split into the record's positions and its last field.
  const std::string wide =
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W,A,S" + std::string(3'000'000, ',') + "x*6A";
  const auto wide_fields = split_nmea_fields(wide);
  // The text holds 3,000,014 fields, yet the list stays at its cap. The last slot takes the last
  // field, since the checksum belongs to the end of the sentence, and the slots before it keep
  // their positions, so the status S is still found.
  ASSERT_EQ(wide_fields.size(), kMaxNmeaFields);
  EXPECT_EQ(wide_fields.back(), "x*6A");
  const auto wide_rmc = NmeaGprmc::from_list(wide_fields);
  ASSERT_TRUE(wide_rmc.has_value());
  EXPECT_EQ(wide_rmc->navigation_status, U'S');
  EXPECT_EQ(wide_rmc->checksum, "6A");
  EXPECT_EQ(wide_rmc->date, "230394");
  // The default record: empty texts, zero floats, character 0.
  const NmeaGprmc none{};
  // An untouched record holds 0 here, while a parsed one with an unusable field holds 'X', so the
  // two can be told apart.
  EXPECT_EQ(none.status, 0u);
  EXPECT_EQ(none.get_sog_kmh(), 0.0F);

  // The cut is made at the first star and the rest is kept whole. Without a star everything is
  // data and the checksum is empty.
  const auto split = NmeaGprmc::split_checksum("W*6A*7");
  EXPECT_EQ(split.data, "W");
  EXPECT_EQ(split.checksum, "6A*7");
  EXPECT_EQ(NmeaGprmc::split_checksum("W").data, "W");
  EXPECT_EQ(NmeaGprmc::split_checksum("W").checksum, "");
}

TEST(Nmea, DateAndTimePreParsing) {
  vardel::log::flush_repeated_lines();  // lines of earlier tests: written, not repeats of these
  LogCapture log;
  // Only the shape is settled here, not whether the date exists. "ab0125" passes too and is
  // refused later by the conversion in rmc_timestamp.
  EXPECT_EQ(NmeaGprmc::pre_parse_date("230394"), "2094-03-23");
  EXPECT_EQ(NmeaGprmc::pre_parse_time("123519.00"), "12:35:19.00");
  EXPECT_EQ(NmeaGprmc::pre_parse_time("123519.123456"), "12:35:19.123456");
  // A date needs exactly six ASCII characters. The last two rows are six bytes long, so a check of
  // the byte count alone would let them through and build a date from broken characters.
  for (const char* bad : {"", "23039", "2303944", "2303\xc3\xa9", "\xe2\x82\xac\xe2\x82\xac"}) {
    EXPECT_FALSE(NmeaGprmc::pre_parse_date(bad).has_value()) << bad;
  }
  // A time needs at least nine characters, which means two digits after the dot. The multi-byte
  // rows have nine bytes or more and are still refused.
  for (const char* bad : {"123519", "123519.0", "", "1235\xc3\xa9.000", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"}) {
    EXPECT_FALSE(NmeaGprmc::pre_parse_time(bad).has_value()) << bad;
  }
  // A GPS repeats its faults every second: the first is written, the others counted.
  vardel::log::flush_repeated_lines();
  // The flush above matters: it ends the run of repeats, so the counted ones can be read. Five bad
  // dates give one written line and five occurrences, the written one included.
  EXPECT_EQ(log.count(Level::Warn, "modem_control::mmcli", "NmeaGprmc::pre_parse_date invalid length"), 1u);
  EXPECT_EQ(log.tally(Level::Warn, "modem_control::mmcli", "NmeaGprmc::pre_parse_date invalid length").occurrences(),
            5u);
  EXPECT_EQ(
      log.tally(Level::Warn, "modem_control::mmcli", "NmeaGprmc::pre_parse_time invalid end length").occurrences(), 5u);
}

TEST(Nmea, TimestampTable) {
  struct Case {
    const char* date;
    const char* time;
    // Expected stamp; an empty one means that no timestamp could be made.
    const char* stamp;
  };
  // The fraction is shown with three, six or nine digits as needed, so .50 becomes .500 and
  // .000001 stays as it is. Values out of range are refused and not carried over: minute 60 does
  // not become the next hour, and second 60 is no leap second. "120000.0 " passes the length check
  // only because its blank is the ninth character.
  const Case cases[] = {
      {"230394", "123519.00", "2094-03-23T12:35:19+00:00"},
      {"230394", "123519.50", "2094-03-23T12:35:19.500+00:00"},
      {"010125", "000000.000001", "2025-01-01T00:00:00.000001+00:00"},
      {"010125", "235959.123456789", "2025-01-01T23:59:59.123456789+00:00"},
      {"010125", "235959.1234567891", ""},  // ten fraction digits
      {"290224", "120000.00", "2024-02-29T12:00:00+00:00"},
      {"290225", "120000.00", ""},  // no 29 February in 2025
      {"320125", "120000.00", ""},
      {"011325", "120000.00", ""},
      {"010125", "250000.00", ""},
      {"010125", "126000.00", ""},
      {"010125", "120060.00", ""},
      {"010125", "1200.0.00", ""},
      {"ab0125", "120000.00", ""},
      {"010125", "120000,000", ""},
      {"010125", "120000.0 ", "2025-01-01T12:00:00+00:00"},  // trailing blank trimmed
      {"010125", "120000.", ""},                             // too short: no result
      {"", "120000.00", ""},
      {"010125", "", ""},
  };
  for (const auto& c : cases) {
    NmeaGprmc rmc;
    rmc.date = c.date;
    rmc.time = c.time;
    EXPECT_EQ(rmc_timestamp(rmc), c.stamp) << c.date << " " << c.time;
  }
  vardel::log::flush_repeated_lines();
  LogCapture log;
  NmeaGprmc rmc;
  // This date has the right length, so it is rearranged to "2025-01-ab" and fails only in the
  // conversion. That is why the warning quotes the rearranged text.
  rmc.date = "ab0125";
  rmc.time = "120000.00";
  rmc_timestamp(rmc);
  EXPECT_TRUE(
      log.contains(Level::Warn, "modem_control::modem_data",
                   "Unable to convert GPS date/time '2025-01-ab 12:00:00.00': input contains invalid characters"));
  // An empty date already fails in the length check. There is nothing to convert then, and this
  // module says so at Debug level only.
  rmc.date = "";
  rmc_timestamp(rmc);
  EXPECT_TRUE(log.contains(Level::Debug, "modem_control::modem_data", "Invalid GPS datetime"));
}

// ---- GPS fix -----------------------------------------------------------------------------------

TEST(GpsFix, RmcSelectionAndCoordinates) {
  struct Case {
    const char* name;
    std::string reply;
    float course;
    float speed;
    const char* stamp;
    // True when the report holds no RMC sentence at all. One that is present but too short does
    // not count as missing.
    bool warns_no_rmc;
  };
  // Written as the same float multiplication the record uses, so speeds can be compared exactly.
  const float kmh = 22.4F * 1.852F;
  // The position comes from the reply's own coordinates, and the sentence adds course, speed and
  // time. So the void sentence, which has no position, still gives a full fix. With 11 fields all
  // three fall back to zero or empty; with a broken date only the stamp is lost. That sentence is
  // written as two literals because the hex escape would otherwise swallow the digits 94.
  const Case cases[] = {
      {"GPRMC", replies::location_reply_with(replies::kGprmcExample), 84.4F, kmh, "2094-03-23T12:35:19+00:00", false},
      {"GNRMC",
       replies::location_reply_with("$GNRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W,A*6A"), 84.4F,
       kmh, "2094-03-23T12:35:19+00:00", false},
      {"void", replies::location_reply_with("$GPRMC,123519.00,V,,,,,022.4,084.4,230394,,,N*6A"), 84.4F, kmh,
       "2094-03-23T12:35:19+00:00", false},
      {"11 fields", replies::location_reply_with("$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1"),
       0.0F, 0.0F, "", false},
      {"no RMC", replies::location_reply("48.117300", "11.516667", R"(["$GPGGA,1,2","$GPGSV,1,1"])"), 0.0F, 0.0F, "",
       true},
      {"no sentences", replies::location_reply("48.117300", "11.516667", "[]"), 0.0F, 0.0F, "", true},
      {"multi-byte date",
       replies::location_reply_with("$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,23\xc3\xa9"
                                    "94,003.1,W*6A"),
       84.4F, kmh, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vardel::log::flush_repeated_lines();  // each case's lines written, not counted as repeats
    LogCapture log;
    auto location = read_mmcli_reply<mmcli::ModemLocation>(c.reply);
    ASSERT_TRUE(location.has_value()) << location.error().to_string();
    auto fix = gps_data_from_location(*location);
    ASSERT_TRUE(fix.has_value()) << fix.error().display();
    // Coordinates are parsed as float and then widened. The double 48.1173 is a different number,
    // so the expected value has to take the same route.
    EXPECT_EQ(fix->latitude, static_cast<double>(48.1173F));
    EXPECT_EQ(fix->longitude, static_cast<double>(11.516667F));
    EXPECT_EQ(fix->course, c.course);
    EXPECT_EQ(fix->speed, c.speed);
    EXPECT_EQ(fix->timestamp, c.stamp);
    // What the report does wrong is one line, its faults in the order found.
    const auto lines = log.lines_for("modem_control::modem_data");
    std::size_t warns = 0;
    for (const auto& [level, text] : lines) warns += level == Level::Warn;
    EXPECT_LE(warns, 1u);
    // This counts lines that contain the text, also when other faults of the same report are
    // joined to it.
    EXPECT_EQ(log.tally(Level::Warn, "modem_control::modem_data", "Failed to Match GPS ID!").written,
              c.warns_no_rmc ? 1u : 0u);
  }
  // With the sentence's date and time unreadable as well, the same line says all three.
  vardel::log::flush_repeated_lines();
  LogCapture log;
  auto location = read_mmcli_reply<mmcli::ModemLocation>(replies::location_reply("48.117300", "11.516667", "[]"));
  ASSERT_TRUE(location.has_value());
  // An empty sentence list leaves the default record, whose date and time are empty and so fail
  // their length checks. The fix itself still succeeds, because the coordinates are good.
  ASSERT_TRUE(gps_data_from_location(*location).has_value());
  EXPECT_TRUE(log.contains(Level::Warn, "modem_control::modem_data",
                           "Failed to Match GPS ID!; NmeaGprmc::pre_parse_date invalid length; "
                           "NmeaGprmc::pre_parse_time invalid end length"));
}

TEST(GpsFix, FirstRmcSentenceOnly) {
  auto location = read_mmcli_reply<mmcli::ModemLocation>(replies::location_reply(
      "1", "2", R"(["$GPRMC,short","$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A"])"));
  ASSERT_TRUE(location.has_value());
  // The second sentence is complete, so a parser that went on past the first would return its
  // speed and date here.
  const NmeaGprmc rmc = parse_mmcli_nmea_response(*location);
  EXPECT_EQ(rmc, NmeaGprmc{});  // the first RMC was too short: the default, and no later look
}

TEST(GpsFix, UnusableCoordinatesFailTheFix) {
  struct Case {
    const char* latitude;
    const char* longitude;
    bool ok;
  };
  // The limits themselves are valid, at 90 for latitude and 180 for longitude, and one unusable
  // coordinate fails the whole fix. 1e39 exceeds the float range, whose largest value is about
  // 3.4e38. A leading plus is accepted, a trailing blank is not, as the text is not trimmed.
  const Case cases[] = {
      {"48.1173", "11.516667", true}, {"-90", "180", true},     {"90.0", "-180.0", true}, {"--", "--", false},
      {"48.1", "--", false},          {"", "11.5", false},      {"abc", "11.5", false},   {"NaN", "11.5", false},
      {"inf", "11.5", false},         {"48.1", "-inf", false},  {"90.5", "11.5", false},  {"48.1", "180.01", false},
      {"1e39", "11.5", false},        {"48.1 ", "11.5", false}, {"+48.1", "+11.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latitude) + " " + c.longitude);
    vardel::log::flush_repeated_lines();  // each case's lines written, not counted as repeats
    LogCapture log;
    auto location = read_mmcli_reply<mmcli::ModemLocation>(replies::location_reply(c.latitude, c.longitude, "[]"));
    ASSERT_TRUE(location.has_value());
    auto fix = gps_data_from_location(*location);
    EXPECT_EQ(fix.has_value(), c.ok);
    if (!fix) {
      // Values out of range have the same kind as unreadable ones, and so does "--". The kind
      // alone cannot tell a modem that is still searching from a faulty report; is_no_fix does
      // that.
      EXPECT_EQ(fix.error().kind(), ModemError::Kind::ParseFloatError);
      // "--" is the modem's "no fix yet": no position, but nothing failed to parse.
      const bool no_fix = std::string_view(c.latitude) == "--" || std::string_view(c.longitude) == "--";
      EXPECT_EQ(is_no_fix(fix.error()), no_fix);
      // The report's faults travel with the error, which its caller says once: no line of their own.
      const std::string shown = fix.error().display();
      EXPECT_EQ(shown.find("Failed to parse GPS") != std::string::npos, !no_fix) << shown;
      EXPECT_FALSE(log.contains(Level::Warn, "modem_control::mmcli", "Failed to parse GPS latitude"));
      EXPECT_FALSE(log.contains(Level::Warn, "modem_control::mmcli", "Failed to parse GPS longitude"));
    }
  }
}

TEST(GpsFix, ExactEquality) {
  GpsData a{1.0, 2.0, 3.0F, 4.0F, "t"};
  GpsData b = a;
  EXPECT_EQ(a, b);
  // The next float above 4.0 is the smallest change there is. Equality has no tolerance, so even
  // this counts as different data.
  b.speed = std::nextafter(4.0F, 5.0F);
  EXPECT_NE(a, b);
  // Start again from the equal copy, so that the timestamp is the only difference left.
  b = a;
  b.timestamp = "u";
  EXPECT_NE(a, b);
}

// ---- signal ------------------------------------------------------------------------------------

TEST(Signal, StrengthBounds) {
  // Each bound belongs to the weaker class: -53.0 is Excellent and only values above it are
  // Amazing. The classes end at -53, -63, -73, -83, -93 and -109. From -109 down and from zero up
  // the strength is Unknown, which also covers 99.0, the value for "no reading". NaN has to be
  // Unknown as well, although it compares false with each bound.
  const std::pair<float, SignalStrength> cases[] = {
      {-53.0F, SignalStrength::Excellent},
      {-52.9F, SignalStrength::Amazing},
      {-0.1F, SignalStrength::Amazing},
      {-63.0F, SignalStrength::Good},
      {-62.99F, SignalStrength::Excellent},
      {-73.0F, SignalStrength::Ok},
      {-83.0F, SignalStrength::Marginal},
      {-93.0F, SignalStrength::Poor},
      {-92.99F, SignalStrength::Marginal},
      {-109.0F, SignalStrength::Unknown},
      {-108.99F, SignalStrength::Poor},
      {-120.0F, SignalStrength::Unknown},
      {0.0F, SignalStrength::Unknown},
      {99.0F, SignalStrength::Unknown},
      {std::numeric_limits<float>::quiet_NaN(), SignalStrength::Unknown},
      {-std::numeric_limits<float>::infinity(), SignalStrength::Unknown},
  };
  for (const auto& [rssi, strength] : cases) {
    EXPECT_EQ(strength_summary(rssi), strength) << rssi;
  }
  const std::pair<SignalStrength, const char*> texts[] = {
      {SignalStrength::Unknown, "Unknown"}, {SignalStrength::Poor, "Poor"}, {SignalStrength::Marginal, "Marginal"},
      {SignalStrength::Ok, "Ok"},           {SignalStrength::Good, "Good"}, {SignalStrength::Excellent, "Excellent"},
      {SignalStrength::Amazing, "Amazing"},
  };
  for (const auto& [strength, text] : texts) EXPECT_EQ(signal_strength_text(strength), text);
}

TEST(Signal, FloatReading) {
  LogCapture log;
  // Quotes around the number are stripped, even when doubled. Whatever is then not a finite float
  // in range becomes 99.0, which no real signal reaches because levels are negative.
  const std::pair<const char*, float> cases[] = {
      {"\"-65.50\"", -65.5F}, {"-65.50", -65.5F}, {"\"\"-7\"\"", -7.0F}, {"--", 99.0F},      {"", 99.0F},
      {"NaN", 99.0F},         {"inf", 99.0F},     {"1e39", 99.0F},       {"-1e-3", -0.001F},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(SignalInfo::parse_signal_float_safe(text), value) << text;
  EXPECT_TRUE(log.contains(Level::Debug, "modem_control", "Failed to parse signal: --"));

  auto signal = read_mmcli_reply<mmcli::ModemSignal>(replies::kSignal);
  ASSERT_TRUE(signal.has_value());
  const SignalInfo info = SignalInfo::from_signal_lte(signal->modem.signal.lte);
  // The strength is derived from the RSSI of -65.5, which lies above -73 and not above -63, so it
  // is Good. Taken from the -95.0 beside it, it would be Poor.
  EXPECT_EQ(info, (SignalInfo{-95.0F, -65.5F, -11.0F, 7.2F, SignalStrength::Good}));
  SignalInfo invalid = info;
  invalid.set_invalid();
  // An invalidated record equals a default one, so the two need no separate handling.
  EXPECT_EQ(invalid, SignalInfo{});
  EXPECT_EQ(invalid.rssi, 99.0F);
  EXPECT_EQ(invalid.strength, SignalStrength::Unknown);
}

TEST(Numbers, ParseF32) {
  // The whole text must be a number: at most one sign, digits on at least one side of the dot, and
  // nothing before or after. Leading blanks, hex, nan and inf are refused although strtof would
  // take them, so callers that allow blanks or quotes have to strip them first.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"-1.5", true}, {"+1.5", true},  {".5", true},   {"5.", true},
      {"1e3", true},  {"1E-3", true}, {"", false},     {"+", false},   {"-", false},
      {"+-1", false}, {"--1", false}, {" 1", false},   {"1 ", false},  {"0x10", false},
      {"nan", false}, {"inf", false}, {"1e39", false}, {"1,5", false}, {"1.5.5", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_f32(text).has_value(), ok) << text;
  EXPECT_EQ(parse_f32("").error().message, "cannot parse float from empty string");
}

// ---- IPv4 --------------------------------------------------------------------------------------

TEST(Network, IpAddressReplies) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.64.12.7/30", "10.64.12.7"},
      {"10.64.12.7/30 | 10.64.12.9/30", "10.64.12.7"},
      {" 10.0.0.1 ", "10.0.0.1"},
      {"", "0.0.0.0"},
      {"/30", "0.0.0.0"},
      {"300.1.1.1/24", "0.0.0.0"},
      {"10.0.0/24", "0.0.0.0"},
      {"10.0.0.01/24", "0.0.0.0"},
      {"fe80::1/64", "0.0.0.0"},
  };
  for (const auto& [reply, address] : cases) EXPECT_EQ(NetworkData::parse_nmcli_ip_addr(reply), address) << reply;
  vardel::log::flush_repeated_lines();
  LogCapture log;
  // An empty answer is noted at Debug level, while text that is no address is a warning. The flush
  // above is needed because the table has already caused both lines.
  NetworkData::parse_nmcli_ip_addr("");
  NetworkData::parse_nmcli_ip_addr("x/1");
  EXPECT_TRUE(log.contains(Level::Debug, "modem_control::network_data", "IP address response is empty"));
  EXPECT_TRUE(log.contains(Level::Warn, "modem_control::network_data",
                           "Failed to parse IP address: invalid IPv4 address syntax"));
}

TEST(Network, DnsReplies) {
  using List = std::vector<std::string>;
  // Unlike the address, all pieces are read and an unreadable one is skipped, so the servers
  // around "bad" are kept in order. With nothing usable the list is empty; there is no placeholder
  // address.
  const std::pair<const char*, List> cases[] = {
      {"10.177.0.34 | 10.177.0.210", {"10.177.0.34", "10.177.0.210"}},
      {"8.8.8.8", {"8.8.8.8"}},
      {"", {}},
      {"8.8.8.8 | bad | 1.1.1.1", {"8.8.8.8", "1.1.1.1"}},
      {"|", {}},
  };
  vardel::log::flush_repeated_lines();
  LogCapture log;
  for (const auto& [reply, list] : cases) EXPECT_EQ(NetworkData::parse_nmcli_dns(reply), list) << reply;
  EXPECT_TRUE(log.contains(Level::Warn, "modem_control::network_data",
                           "Failed to parse DNS address: invalid IPv4 address syntax"));
  NetworkData::parse_nmcli_dns("");
  EXPECT_TRUE(log.contains(Level::Debug, "modem_control::network_data", "DNS address response is empty"));
}

// A faulty answer is one fault, whatever its size: one line for the answer (the same answer again
// only counted), and no more addresses than a connection can have.
TEST(Network, DnsAnswerOfManyPiecesIsOneLine) {
  // The window is made long so that two passes over a large answer cannot outlast it, which would
  // write the second line. It holds for the whole process and is therefore set back at the end.
  vardel::log::set_repeat_window(std::chrono::minutes(10));
  vardel::log::flush_repeated_lines();
  LogCapture log;
  // Two million separators make 2,000,001 pieces, the number the warning has to give.
  const std::string flood(2'000'000, '|');
  EXPECT_EQ(NetworkData::parse_nmcli_dns(flood), std::vector<std::string>{});
  EXPECT_EQ(NetworkData::parse_nmcli_dns(flood), std::vector<std::string>{});
  EXPECT_EQ(log.count(Level::Warn, "modem_control::network_data",
                      "DNS address answer of 2000000 bytes holds 2000001 pieces, more than 16: read no further than "
                      "those"),
            1u);
  // The empty pieces that were read add no lines of their own, and the second answer adds none
  // either.
  EXPECT_EQ(log.lines_for("modem_control::network_data").size(), 1u);
  std::string many;
  for (int i = 1; i <= 20; ++i) many += fmt::format("{}10.0.0.{}", i > 1 ? " | " : "", i);
  const auto read = NetworkData::parse_nmcli_dns(many);
  ASSERT_EQ(read.size(), 16u);
  EXPECT_EQ(read.back(), "10.0.0.16");
  // Several unreadable pieces in one answer: one line.
  vardel::log::flush_repeated_lines();
  LogCapture bad;
  (void)NetworkData::parse_nmcli_dns("x | y | z");
  EXPECT_EQ(bad.lines_for("modem_control::network_data").size(), 1u);
  vardel::log::set_repeat_window(vardel::log::kDefaultRepeatWindow);
}

// ---- masking -----------------------------------------------------------------------------------

TEST(Masking, PasswordAndImsiNeverShown) {
  // Masking works on the text and does not parse it, so replies that are cut short are covered: an
  // unclosed value is masked to the end. An escaped quote does not end the value, or the rest of
  // the password would show. Numbers and null are masked too, without adding quotes. The word
  // password outside a key is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"password":"s3cret","user":"u"})", R"({"password":"***","user":"u"})"},
      {R"({"imsi" : "310260123456789"})", R"({"imsi" : "***"})"},
      {R"({"password":"a\"b","x":1})", R"({"password":"***","x":1})"},
      {R"({"password":"cut off)", R"({"password":"***)"},
      {R"({"password":12345,"imsi":null})", R"({"password":***,"imsi":***})"},
      {R"(password: plain "password" word)", R"(password: plain "password" word)"},
      {R"({"apn":"farm.apn"})", R"({"apn":"farm.apn"})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_secrets(in), out) << in;
  // Two replies in a row are not one JSON document, yet the secrets of both must go.
  const std::string masked = mask_secrets(replies::kDetails + replies::kSim);
  EXPECT_THAT(masked, Not(HasSubstr("s3cret-pw")));
  EXPECT_THAT(masked, Not(HasSubstr("310260123456789")));
  // Another long number stays readable: the key decides what is masked, not the look of the value.
  EXPECT_THAT(masked, HasSubstr("8901260882310000000"));
}

// ---- arbitrary bytes ---------------------------------------------------------------------------

TEST(Readers, ArbitraryBytesNeverCrash) {
  // The fixed seed and the plain remainders below give the same texts on every run and platform,
  // so a crash can be repeated.
  std::mt19937 rng(20261213);
  const std::string seeds[] = {replies::kDetails, replies::kSim, replies::kSignal,
                               replies::location_reply_with(replies::kGprmcExample), replies::kOneModem};
  std::size_t read_ok = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[round % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 8);
    // Deletions can use up the text, and a remainder by a size of zero is undefined, so the loop
    // stops there.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          // One to four bytes go. Near the end erase takes only what is left, so no check is
          // needed.
          text.erase(at, 1 + rng() % 4);
          break;
        default:
          text.insert(at, 1, static_cast<char>(rng() % 256));
      }
    }
    // Some changed texts still read, for instance when a byte inside a value was replaced. The
    // outcome is therefore counted but not checked; the test is that each call returns.
    if (read_mmcli_reply<mmcli::ManagedModem>(text)) ++read_ok;
    (void)read_mmcli_reply<mmcli::SimCard>(text);
    (void)read_mmcli_reply<mmcli::ModemSignal>(text);
    (void)modem_index_from_list(text);
    (void)mask_secrets(text);
    (void)internet_access_from_reply(text);
    (void)NetworkData::parse_nmcli_ip_addr(text);
    (void)NetworkData::parse_nmcli_dns(text);
    (void)SignalInfo::parse_signal_float_safe(text);
    // A reply that still reads goes on through the next stage, so damaged coordinates and
    // sentences reach the fix and not just the JSON reader.
    if (auto loc = read_mmcli_reply<mmcli::ModemLocation>(text)) (void)gps_data_from_location(*loc);
    auto fields = split_nmea_fields(text);
    if (auto rmc = NmeaGprmc::from_list(fields)) (void)rmc_timestamp(*rmc);
  }
  // Every cut of a good sentence and of a good reply.
  const std::string sentence = replies::kGprmcExample;
  // The range includes both the empty text and the whole sentence, so the checks on field count
  // and length are met at each possible cut.
  for (std::size_t n = 0; n <= sentence.size(); ++n) {
    if (auto rmc = NmeaGprmc::from_list(split_nmea_fields(sentence.substr(0, n)))) (void)rmc_timestamp(*rmc);
  }
  // The full reply is left out here, because each shorter one lacks at least the closing brace and
  // has to be refused.
  for (std::size_t n = 0; n < replies::kSignal.size(); ++n) {
    EXPECT_FALSE(read_mmcli_reply<mmcli::ModemSignal>(replies::kSignal.substr(0, n)).has_value());
  }
  SUCCEED() << read_ok;
}

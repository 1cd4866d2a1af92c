// labels: unit utilities
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "domain/csv.hpp"
#include "domain/enums.hpp"

namespace {

using namespace std::chrono_literals;
using vardel::testing::TempDir;
using vardel::testing::write_file;
using vardel::utils::AutoParsedWeightLogEntry;
using vardel::utils::ConfidenceLevel;
using vardel::utils::enum_code;
using vardel::utils::NaiveDateTime;
using vardel::utils::parse_naive_datetime;
using vardel::utils::parse_rfc3339_utc;
using vardel::utils::SimplifiedJsonWeightLogEntry;
using vardel::utils::WeightLogError;
using vardel::utils::WeightProcessorState;

// Builds the expected instants by adding hours, minutes, seconds and extra to local midnight. The
// parts are not range-checked, so hour 24 would roll into the next day instead of failing.
NaiveDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::nanoseconds extra = 0ns) {
  return NaiveDateTime{std::chrono::local_days{std::chrono::year{y} / mo / d}} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s} + extra;
}

// ---- differentiator --------------------------------------------------------------------------------

TEST(SmoothDifferentiator, RateFollowsSamplesInsideTheWindow) {
  // A new differentiator starts at the epoch with first_sample set, so the step at t0 has no
  // usable predecessor and yields 0. After that, the new rate is 0.938 of the old one plus 0.062
  // of the raw rate per second. With the weight unchanged at 110, the raw rate is 0 and 6.2 decays
  // to about 5.82.
  auto d = vardel::utils::new_differentiator();
  EXPECT_EQ(d.previous_time, NaiveDateTime{});
  EXPECT_TRUE(d.first_sample);
  const auto t0 = at(2024, 5, 1, 7, 5, 3);
  EXPECT_EQ(d.step(t0, 100.0f), 0.0f);                // fresh: 0
  EXPECT_FLOAT_EQ(d.step(t0 + 100ms, 110.0f), 6.2f);  // 10 × 1000 / 100 × 0.062
  EXPECT_FLOAT_EQ(d.step(t0 + 200ms, 110.0f), 6.2f * 0.938f);
  EXPECT_EQ(d.step(t0 + 2200ms, 500.0f), 0.0f);  // 2 s later: reset
}

// An interval counts only if it is longer than 1 ms and shorter than 1 s. The bounds are compared
// in nanoseconds, which is why 1 ms + 1 ns already moves the rate, and time running backwards or
// standing still gives 0.
TEST(SmoothDifferentiator, WindowBoundsAreExcluded) {
  const auto t0 = at(2024, 5, 1, 0, 0, 0);
  struct Case {
    std::chrono::nanoseconds interval;
    bool moves;
  };
  const Case cases[] = {
      {1ms, false}, {1ms + 1ns, true}, {999ms, true}, {1s, false}, {-100ms, false}, {0ns, false},
  };
  for (const auto& c : cases) {
    // A new state per case keeps one case's rate from leaking into the next.
    auto d = vardel::utils::new_differentiator();
    // Primes the state: t0 is decades past the epoch, so this step leaves a rate of 0 and a weight
    // of 0 to measure from.
    d.step(t0, 0.0f);
    const float rate = d.step(t0 + c.interval, 10.0f);
    EXPECT_EQ(rate != 0.0f, c.moves) << c.interval.count() << " ns";
  }
  // Whole milliseconds: 1.9 ms counts as 1 ms.
  auto d = vardel::utils::new_differentiator();
  d.step(t0, 0.0f);
  // Dividing by 1 ms gives 62; dividing by the exact 1.9 ms would give about 32.6.
  EXPECT_FLOAT_EQ(d.step(t0 + 1900us, 1.0f), 1.0f * 1000.0f / 1.0f * 0.062f);
}

TEST(SmoothDifferentiator, FirstSampleKeepsItsComputedRate) {
  auto d = vardel::utils::new_differentiator();
  // 1970-01-01 00:00:00.5 is inside the window from the fresh state's time.
  EXPECT_EQ(d.step(NaiveDateTime{} + 500ms, 10.0f), 0.0f);
  // The first step returns 0 but still stores what it computed: 10 over 500 ms is 20 per second,
  // times 0.062 is 1.24. The next sample is smoothed from that value, not from 0.
  EXPECT_FLOAT_EQ(d.rate, 10.0f * 1000.0f / 500.0f * 0.062f);
  EXPECT_FALSE(d.first_sample);
}

// The two times lie 2^64 - 1 ns apart, which does not fit a signed 64-bit count. The step has to
// treat such a gap as outside the window rather than let the subtraction wrap into a small or
// negative interval.
TEST(SmoothDifferentiator, ExtremeTimesDoNotOverflow) {
  auto d = vardel::utils::new_differentiator();
  d.step(NaiveDateTime{std::chrono::nanoseconds{INT64_MIN}}, 0.0f);
  EXPECT_EQ(d.step(NaiveDateTime{std::chrono::nanoseconds{INT64_MAX}}, 1.0f), 0.0f);
}

// ---- dates and times -------------------------------------------------------------------------------

TEST(DateTimeText, NaiveForms) {
  // The fraction may have any of the lengths tried here or be missing, and the hour may have one
  // digit. A tenth fraction digit is accepted but falls below the nanosecond and has no effect.
  EXPECT_EQ(parse_naive_datetime("2024-05-01 07:05:03.000000", ' '), at(2024, 5, 1, 7, 5, 3));
  EXPECT_EQ(parse_naive_datetime("2024-05-01T7:05:03", 'T'), at(2024, 5, 1, 7, 5, 3));
  EXPECT_EQ(parse_naive_datetime("2024-05-01T23:59:59.123456789", 'T'), at(2024, 5, 1, 23, 59, 59, 123456789ns));
  EXPECT_EQ(parse_naive_datetime("2024-05-01T00:00:00.1234567891", 'T'), at(2024, 5, 1, 0, 0, 0, 123456789ns));
  EXPECT_EQ(parse_naive_datetime("2024-02-29T12:00:00.5", 'T'), at(2024, 2, 29, 12, 0, 0, 500ms));
  // Nearly all of these have the right general shape and fail on a single point. A signed 64-bit
  // nanosecond count reaches from about 1677 to 2262, which rules out the years 1600 and 2300.
  const char* bad[] = {
      "",
      "2024-05-01 07:05:03",   // wrong separator for 'T'
      "2024-05-01T07:05",      // no seconds
      "2024-05-01T07:05:03.",  // empty fraction
      "2024-05-01T24:00:00",   // hour 24
      "2024-05-01T07:60:00",
      "2024-05-01T07:05:60",  // no leap seconds
      "2023-02-29T00:00:00",  // no such day
      "2024-13-01T00:00:00",
      "1600-01-01T00:00:00",  // outside the nanosecond range
      "2300-01-01T00:00:00",
      "2024-05-01T07:05:03Z",  // trailing text
      "24-05-01T07:05:03",
      "2024-05-01T007:05:03",
  };
  for (const char* text : bad) EXPECT_EQ(parse_naive_datetime(text, 'T'), std::nullopt) << text;
}

// The offset is subtracted to reach UTC: 07:05:03.25 at +02:00 becomes 05:05:03.25, and 23:30 at
// -01:45 becomes 01:15 on the next day. A space is accepted in place of the T.
TEST(DateTimeText, Rfc3339ToUtc) {
  EXPECT_EQ(parse_rfc3339_utc("2024-05-01T07:05:03Z"), at(2024, 5, 1, 7, 5, 3));
  EXPECT_EQ(parse_rfc3339_utc("2024-05-01T07:05:03.25+02:00"), at(2024, 5, 1, 5, 5, 3, 250ms));
  EXPECT_EQ(parse_rfc3339_utc("2024-05-01T23:30:00-01:45"), at(2024, 5, 2, 1, 15, 0));
  EXPECT_EQ(parse_rfc3339_utc("2024-05-01 07:05:03+00:00"), at(2024, 5, 1, 7, 5, 3));
  // Stricter than the naive form: the hour needs two digits. The offset is mandatory, needs a
  // two-digit hour below 24 and a colon, and nothing may follow it.
  for (const char* text : {"2024-05-01T07:05:03", "2024-05-01T7:05:03Z", "2024-05-01T07:05:03+2:00",
                           "2024-05-01T07:05:03+24:00", "2024-05-01T07:05:03Zx", "2024-05-01T07:05:03+0200"}) {
    EXPECT_EQ(parse_rfc3339_utc(text), std::nullopt) << text;
  }
}

// ---- converters ------------------------------------------------------------------------------------

AutoParsedWeightLogEntry entry(std::string time, float weight, std::int32_t filtered, ConfidenceLevel confidence,
                               std::uint32_t unload_state = 2) {
  AutoParsedWeightLogEntry e;
  // All entries share one date, so the time text alone sets the interval between two of them.
  e.date = "2024-05-01";
  e.time = std::move(time);
  e.uptime_ms = 1000;
  e.total_cart_weight = weight;
  // The default, 2, is the code whose text is "Hold".
  e.unload_state = unload_state;
  e.smart_filter_confidence = confidence;
  e.smart_filter_weight = filtered;
  return e;
}

TEST(ParseWeightDetectionRecords, TimestampsPaddingAndRate) {
  // The intervals are 100 ms and then 2 s. The third filtered weight jumps by 490, yet its rate
  // must be 0 because the gap lies outside the differentiator's window.
  const auto records = vardel::utils::parse_weight_detection_records({
      entry("7:05:03", 1000.5f, 1000, ConfidenceLevel::High),
      entry("7:05:03.1", 1010.5f, 1010, ConfidenceLevel::High),
      entry("07:05:05.100000", 1010.5f, 1500, ConfidenceLevel::High),
  });
  ASSERT_TRUE(records.has_value()) << records.error().to_string();
  ASSERT_EQ(records->size(), 3u);
  // The one-digit hour gets its leading zero and the missing fraction ".000000" for the
  // differentiator; the record's own timestamp reads the same instant.
  EXPECT_EQ((*records)[0].timestamp, at(2024, 5, 1, 7, 5, 3));
  EXPECT_EQ((*records)[1].timestamp, at(2024, 5, 1, 7, 5, 3, 100ms));
  EXPECT_EQ((*records)[0].filter_rate, 0.0f);
  EXPECT_FLOAT_EQ((*records)[1].filter_rate, 6.2f);  // 10 kg in 100 ms
  EXPECT_EQ((*records)[2].filter_rate, 0.0f);        // 2 s later

  const auto& r = (*records)[1];
  EXPECT_EQ(r.unfiltered_weight, 1010.5f);
  EXPECT_EQ(r.filtered_weight, 1010.0f);
  // The log has no columns for the thresholds, the sample marks or delta, so the converter fills
  // them with zeros.
  EXPECT_EQ(r.lower_threshold, 0.0f);
  EXPECT_EQ(r.upper_threshold, 0.0f);
  EXPECT_EQ(r.start_high_sample, 0.0f);
  EXPECT_EQ(r.end_low_sample, 0.0f);
  EXPECT_EQ(r.start_low_sample, 0.0f);
  EXPECT_EQ(r.end_high_sample, 0.0f);
  EXPECT_EQ(r.delta, 0);
  EXPECT_EQ(r.weight_detection_state, "Hold");
  // This state has no column in the log either; the converter sets it to a fixed value.
  EXPECT_EQ(r.weight_processor_state, WeightProcessorState::SmartFilterConfigured);
}

// The first entry has Max, code 70, so its 0 can only come from the rule for the first record.
// With None in that place the rule would go untested.
TEST(ParseWeightDetectionRecords, ConfidenceRules) {
  const auto records = vardel::utils::parse_weight_detection_records({
      entry("10:00:00", 0, 0, ConfidenceLevel::Max),
      entry("10:00:01", 0, 0, ConfidenceLevel::ExtraLow),  // code 5 becomes 2
      entry("10:00:02", 0, 0, ConfidenceLevel::VeryHigh),
      entry("10:00:03", 0, 0, ConfidenceLevel::None),
  });
  ASSERT_TRUE(records.has_value());
  // Compares numeric codes, so that a level turned into another one shows up as a number in the
  // failure text.
  std::vector<std::uint32_t> codes;
  for (const auto& r : *records) codes.push_back(enum_code(r.filter_confidence));
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{0, 2, 45, 0}));  // the first is always 0
}

TEST(ParseWeightDetectionRecords, UnloadStateTexts) {
  // The position in this array is the code, so the order matters: index 2 is "Hold" and index 12
  // is "Manual Hold".
  const char* names[] = {"Init",       "Blocked",    "Hold",      "Start",        "Unloading",        "End",
                         "Cancel",     "Auto Start", "Auto Stop", "Manual Start", "Manual Unloading", "Manual Stop",
                         "Manual Hold"};
  for (std::uint32_t code = 0; code < 13; ++code) {
    EXPECT_EQ(vardel::utils::pelmar_unload_state_to_string(code), names[code]);
  }
  // 13 is the first code past the table and UINT32_MAX the furthest; both must reach the fallback
  // text instead of indexing beyond the end.
  EXPECT_EQ(vardel::utils::pelmar_unload_state_to_string(13), "Unknown");
  EXPECT_EQ(vardel::utils::pelmar_unload_state_to_string(UINT32_MAX), "Unknown");
  // An unknown code does not fail the conversion; the record is kept with the fallback text.
  const auto records =
      vardel::utils::parse_weight_detection_records({entry("1:00:00", 0, 0, ConfidenceLevel::None, 13)});
  EXPECT_EQ(records->front().weight_detection_state, "Unknown");
}

TEST(ParseWeightDetectionRecords, UnreadableTimeIsAnErrorNotACrash) {
  // The texts range from empty, where there is no hour digit to pad, to "25:00:00", which has the
  // right shape but an impossible hour.
  for (const char* time : {"", "x", "25:00:00", "7:5", "07:05:03.abc", ":::"}) {
    // A readable entry comes first, so this also shows that one bad time fails the whole
    // conversion instead of returning the records before it.
    const auto records = vardel::utils::parse_weight_detection_records(
        {entry("10:00:00", 0, 0, ConfidenceLevel::None), entry(time, 0, 0, ConfidenceLevel::None)});
    ASSERT_FALSE(records.has_value()) << time;
    EXPECT_EQ(records.error().kind(), WeightLogError::Kind::Timestamp);
    EXPECT_TRUE(records.error().to_string().starts_with("Unable to parse timestamp")) << records.error().to_string();
  }
}

// Confidence is the level's code divided by 100, so VeryHigh, 45, gives 0.45 and Max, 70, gives
// 0.7. The first record keeps its confidence here, unlike in the weight detection converter. The
// result is a plain vector with no error to check.
TEST(ParseSmartFilterRecords, FieldsFromTheEntry) {
  const auto records = vardel::utils::parse_smart_filter_records(
      {entry("10:00:00", 1234.5f, -17, ConfidenceLevel::VeryHigh), entry("10:00:01", 0, 0, ConfidenceLevel::Max)});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].unfiltered_weight, 1234.5f);
  EXPECT_EQ(records[0].filtered_weight, -17.0f);
  EXPECT_EQ(records[0].bottom_envelope, 0.0f);
  EXPECT_EQ(records[0].top_envelope, 0.0f);
  EXPECT_FLOAT_EQ(records[0].confidence, 0.45f);
  EXPECT_EQ(records[0].rate, 0.0f);
  EXPECT_FLOAT_EQ(records[1].confidence, 0.7f);
}

TEST(ParseSimplifiedJsonLogs, ConfidenceFromPercentageAndRate) {
  struct Case {
    float percentage;
    std::uint32_t code;
  };
  // A percentage falls to the highest level code it reaches: 44.9 misses 45 and gives 25, and 1.5
  // misses 2 and gives 0. Values below zero end at 0 and values above 70 at 70, even 1e30, which
  // no integer type could hold.
  const Case cases[] = {{44.9f, 25}, {70.0f, 70}, {250.0f, 70}, {1.5f, 0}, {2.0f, 2}, {-5.0f, 0}, {1e30f, 70}};
  for (const auto& c : cases) {
    SimplifiedJsonWeightLogEntry e;
    e.smart_filter_confidence = c.percentage;
    // A list of one also shows that this converter does not force the first record's confidence to
    // 0.
    const auto records = vardel::utils::parse_weight_detection_records_from_simplified_json_logs({e});
    EXPECT_EQ(enum_code(records.front().filter_confidence), c.code) << c.percentage;
  }

  // The three weights differ on purpose, 900, 123 and 100, so a record filled from the wrong one
  // is caught.
  SimplifiedJsonWeightLogEntry a;
  a.timestamp = at(2024, 5, 1, 7, 0, 0);
  a.weight_cart = 900.0f;
  a.weight_ema = 123.0f;
  a.smart_filter_weight = 100.0f;
  a.weight_fsm_state = WeightProcessorState::SmartFilterConfiguring;
  // Only the time and the smart filter weight change from a to b, so the rate of 6.2 must come
  // from that weight: 10 in 100 ms is 100 per second, times 0.062.
  auto b = a;
  b.timestamp += 100ms;
  b.smart_filter_weight = 110.0f;
  const auto records = vardel::utils::parse_weight_detection_records_from_simplified_json_logs({a, b});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].filter_rate, 0.0f);
  EXPECT_FLOAT_EQ(records[1].filter_rate, 6.2f);
  EXPECT_EQ(records[1].timestamp, b.timestamp);
  EXPECT_EQ(records[1].unfiltered_weight, 900.0f);
  EXPECT_EQ(records[1].filtered_weight, 110.0f);
  // These entries carry no unload state, so the text is a fixed placeholder. The processor state,
  // by contrast, is copied from the entry.
  EXPECT_EQ(records[1].weight_detection_state, "missing");
  EXPECT_EQ(records[1].weight_processor_state, WeightProcessorState::SmartFilterConfiguring);
  EXPECT_EQ(records[1].delta, 0);
}

// ---- file readers ----------------------------------------------------------------------------------

class WeightLogFiles : public ::testing::Test {
 protected:
  // Writes the text under the test's own directory and returns the path the readers take. The
  // failure tests use one name again and again, so they rely on a second write replacing the
  // first.
  std::string file(const std::string& name, const std::string& text) {
    const auto path = dir_.path() / name;
    write_file(path, text);
    return path.string();
  }
  // GoogleTest builds a new fixture for each test, so no test sees another's files.
  TempDir dir_;
};

// Rows in the tests below follow this column order. It is a plain C string, so joining it with a
// literal needs one side turned into std::string first.
constexpr const char* kUnloadLogHeader =
    "Date [UTC],Time [UTC],Uptime [ms],Total cart weight,Unload State,Smart Filter Confidence [%],"
    "Smart Filter Weight [kg]\n";

TEST_F(WeightLogFiles, UnloadLogRowsByHeaderText) {
  // Columns in another order, one extra column, quoted fields, CRLF, a u128 uptime.
  const auto path = file("unload.csv",
                         "Extra,Smart Filter Weight [kg],Smart Filter Confidence [%],Unload State,Total cart weight,"
                         "Uptime [ms],Time [UTC],Date [UTC]\r\n"
                         "\"a,b\",1000,45,4,1000.5,340282366920938463463374607431768211455,7:05:03,2024-05-01\r\n"
                         "x,-3,5,13,\"-2.5e1\",+12,07:05:03.5,\"2024-05-01\"\r\n");
  // Columns are matched by header text, so neither their order nor the extra one matters, and the
  // comma inside the quoted "a,b" must not shift the fields after it.
  const auto entries = vardel::utils::read_csv_auto_parsed_weight_log(path);
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  const auto& first = (*entries)[0];
  EXPECT_EQ(first.date, "2024-05-01");
  // The reader keeps the time as text, with its one-digit hour; padding and parsing wait for the
  // converter.
  EXPECT_EQ(first.time, "7:05:03");
  // 340282366920938463463374607431768211455 is 2^128 - 1, all bits set, and must arrive without
  // loss.
  EXPECT_TRUE(first.uptime_ms == ~static_cast<unsigned __int128>(0));
  EXPECT_EQ(first.total_cart_weight, 1000.5f);
  EXPECT_EQ(first.unload_state, 4u);
  EXPECT_EQ(first.smart_filter_confidence, ConfidenceLevel::VeryHigh);
  EXPECT_EQ(first.smart_filter_weight, 1000);
  const auto& second = (*entries)[1];
  // A leading plus sign is accepted, and numbers may be quoted or written with an exponent:
  // "-2.5e1" is -25.
  EXPECT_TRUE(second.uptime_ms == 12);
  EXPECT_EQ(second.total_cart_weight, -25.0f);
  EXPECT_EQ(second.smart_filter_confidence, ConfidenceLevel::ExtraLow);
  EXPECT_EQ(second.smart_filter_weight, -3);

  // And on through the converter.
  const auto records = vardel::utils::parse_weight_detection_records(*entries);
  ASSERT_TRUE(records.has_value());
  // The reader stored code 5 and state 13 as found; only the converter turns them into 2 and
  // "Unknown".
  EXPECT_EQ(enum_code((*records)[1].filter_confidence), 2u);
  EXPECT_EQ((*records)[1].weight_detection_state, "Unknown");
}

TEST_F(WeightLogFiles, UnloadLogFailures) {
  // A valid row placed ahead of the bad one proves that the failure comes from the later line and
  // that earlier rows are not returned. It also fixes the line count: header 1, this row 2, bad
  // row 3.
  const std::string row = "2024-05-01,7:05:03,1,1.0,2,25,1\n";
  struct Case {
    const char* what;
    std::string text;
    WeightLogError::Kind kind;
    const char* needle;
  };
  // The first two cases have a header and no rows, so header faults are found without any data.
  // The overflow cases use the type's maximum plus one. An unclosed quote swallows the rest of the
  // file, line end included, and is reported at the end.
  const std::vector<Case> cases = {
      {"missing column", "Date [UTC],Time [UTC],Uptime [ms],Total cart weight,Unload State,Smart Filter Weight [kg]\n",
       WeightLogError::Kind::Csv, "missing field `Smart Filter Confidence [%]`"},
      {"column given twice", std::string(kUnloadLogHeader).insert(0, "Unload State,"), WeightLogError::Kind::Csv,
       "duplicate field `Unload State`"},
      {"letters in a number column", kUnloadLogHeader + row + "2024-05-01,7:05:04,1,abc,2,25,1\n",
       WeightLogError::Kind::Csv, "line 3, field `Total cart weight`"},
      {"not a confidence code", kUnloadLogHeader + row + "2024-05-01,7:05:04,1,1.0,2,1,1\n", WeightLogError::Kind::Csv,
       "field `Smart Filter Confidence [%]`"},
      {"negative unsigned", kUnloadLogHeader + std::string("2024-05-01,7:05:04,-1,1.0,2,25,1\n"),
       WeightLogError::Kind::Csv, "field `Uptime [ms]`"},
      {"u128 overflow",
       kUnloadLogHeader + std::string("2024-05-01,7:05:04,340282366920938463463374607431768211456,1.0,2,25,1\n"),
       WeightLogError::Kind::Csv, "field `Uptime [ms]`"},
      {"i32 overflow", kUnloadLogHeader + std::string("2024-05-01,7:05:04,1,1.0,2,25,2147483648\n"),
       WeightLogError::Kind::Csv, "field `Smart Filter Weight [kg]`"},
      {"short row", kUnloadLogHeader + row + "2024-05-01,7:05:04\n", WeightLogError::Kind::Csv, "found record with 2"},
      {"open quote", kUnloadLogHeader + row + "\"2024-05-01,7:05:04,1,1.0,2,25,1\n", WeightLogError::Kind::Csv,
       "unterminated"},
      {"space around a number", kUnloadLogHeader + std::string("2024-05-01,7:05:04,1, 1.0,2,25,1\n"),
       WeightLogError::Kind::Csv, "field `Total cart weight`"},
  };
  for (const auto& c : cases) {
    const auto entries = vardel::utils::read_csv_auto_parsed_weight_log(file("bad.csv", c.text));
    ASSERT_FALSE(entries.has_value()) << c.what;
    EXPECT_EQ(entries.error().kind(), c.kind) << c.what;
    // Checks for a fragment only, so the wording around the column name can change without
    // breaking the test.
    EXPECT_NE(entries.error().to_string().find(c.needle), std::string::npos)
        << c.what << ": " << entries.error().to_string();
  }
  // A file that cannot be opened has its own kind, apart from bad content, so callers can tell the
  // two cases apart.
  const auto missing = vardel::utils::read_csv_auto_parsed_weight_log((dir_.path() / "nope.csv").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), WeightLogError::Kind::Io);
  EXPECT_TRUE(missing.error().to_string().starts_with("IoError: ")) << missing.error().to_string();

  // An empty file has no header and no rows.
  const auto empty = vardel::utils::read_csv_auto_parsed_weight_log(file("empty.csv", ""));
  // Zero bytes is a valid log with no entries, whereas a header that lacks a column is an error.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(WeightLogFiles, RecordLimit) {
  std::string text = kUnloadLogHeader;
  for (int i = 0; i < 4; ++i) text += "2024-05-01,7:05:03,1,1.0,2,25,1\n";
  const auto path = file("four.csv", text);
  // The first limit counts data rows, not the header: four rows pass with a limit of 4.
  EXPECT_EQ(vardel::utils::read_csv_auto_parsed_weight_log(path, {4, 1024})->size(), 4u);
  // One row too many gives an error, not a list cut to three.
  const auto over = vardel::utils::read_csv_auto_parsed_weight_log(path, {3, 1024});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), WeightLogError::Kind::TooManyRecords);
}

// The quoted time puts quotes in the rows too, so a chunk may end inside a quoted field and the
// parser has to carry that state over to the next chunk.
TEST_F(WeightLogFiles, LargeFileAcrossReadChunks) {
  std::string text = kUnloadLogHeader;
  const int rows = 5000;  // about 200 KiB: several read chunks, rows split between them
  for (int i = 0; i < rows; ++i) {
    text += "2024-05-01,\"7:05:03\"," + std::to_string(i) + ",1.0,2,25," + std::to_string(i) + "\n";
  }
  const auto entries = vardel::utils::read_csv_auto_parsed_weight_log(file("big.csv", text));
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(rows));
  // The weight equals the row number, so a lost, repeated or damaged row shows at its index.
  // ASSERT stops at the first mismatch instead of reporting thousands.
  for (int i = 0; i < rows; ++i) ASSERT_EQ((*entries)[i].smart_filter_weight, i);
}

// The columns stand in the reverse of the struct's order, so reading by position would put the
// rate into unfiltered_weight.
TEST_F(WeightLogFiles, SmartFilterRecords) {
  const auto path = file("sf.csv",
                         "rate,confidence,top_envelope,bottom_envelope,filtered_weight,unfiltered_weight\n"
                         "0.5,0.45,12,-3,100.25,101\n");
  const auto records = vardel::utils::read_csv_smart_filter_records(path);
  ASSERT_TRUE(records.has_value()) << records.error().to_string();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front(), (vardel::utils::SmartFilterRecord{101.0f, 100.25f, -3.0f, 12.0f, 0.45f, 0.5f}));

  // Four columns are missing here, and the error names unfiltered_weight, the struct's first
  // member.
  const auto missing = vardel::utils::read_csv_smart_filter_records(file("sf2.csv", "rate,confidence\n1,2\n"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("missing field `unfiltered_weight`"), std::string::npos);
}

TEST_F(WeightLogFiles, WeightDetectionRecords) {
  const std::string header =
      "timestamp,filter_confidence,unfiltered_weight,filtered_weight,lower_threshold,upper_threshold,"
      "start_high_sample,end_low_sample,start_low_sample,end_high_sample,filter_rate,delta,weight_detection_state,"
      "weight_processor_state\n";
  // The number columns count up from 1 to 9, so two swapped columns cannot go unnoticed. The code
  // 16 stands for Moderate.
  const auto records = vardel::utils::read_csv_weight_detection_records(
      file("wd.csv", header + "2024-05-01T07:05:03.25,16,1,2,3,4,5,6,7,8,9,-10,Unloading,SmartFilterConfigured\n"));
  ASSERT_TRUE(records.has_value()) << records.error().to_string();
  ASSERT_EQ(records->size(), 1u);
  const auto& r = records->front();
  EXPECT_EQ(r.timestamp, at(2024, 5, 1, 7, 5, 3, 250ms));
  EXPECT_EQ(r.filter_confidence, ConfidenceLevel::Moderate);
  EXPECT_EQ(r.unfiltered_weight, 1.0f);
  EXPECT_EQ(r.filtered_weight, 2.0f);
  EXPECT_EQ(r.lower_threshold, 3.0f);
  EXPECT_EQ(r.upper_threshold, 4.0f);
  EXPECT_EQ(r.start_high_sample, 5.0f);
  EXPECT_EQ(r.end_low_sample, 6.0f);
  EXPECT_EQ(r.start_low_sample, 7.0f);
  EXPECT_EQ(r.end_high_sample, 8.0f);
  EXPECT_EQ(r.filter_rate, 9.0f);
  EXPECT_EQ(r.delta, -10);
  EXPECT_EQ(r.weight_detection_state, "Unloading");
  EXPECT_EQ(r.weight_processor_state, WeightProcessorState::SmartFilterConfigured);

  // The rows fail on one point each: a state name in the wrong case, a space where the T belongs,
  // 3 as a confidence code that does not exist, and a fraction in the integer delta.
  for (const char* bad_row : {"2024-05-01T07:05:03,16,1,2,3,4,5,6,7,8,9,-10,Unloading,smartfilterconfigured\n",
                              "2024-05-01 07:05:03,16,1,2,3,4,5,6,7,8,9,-10,Unloading,LoadCellsOffline\n",
                              "2024-05-01T07:05:03,3,1,2,3,4,5,6,7,8,9,-10,Unloading,LoadCellsOffline\n",
                              "2024-05-01T07:05:03,16,1,2,3,4,5,6,7,8,9,1.5,Unloading,LoadCellsOffline\n"}) {
    const auto bad = vardel::utils::read_csv_weight_detection_records(file("wd_bad.csv", header + bad_row));
    ASSERT_FALSE(bad.has_value()) << bad_row;
    EXPECT_EQ(bad.error().kind(), WeightLogError::Kind::Csv) << bad_row;
  }
}

// Holds the six keys the reader needs plus "other", whose array value has to be skipped. The
// failure tests derive their broken lines from this one.
constexpr const char* kJsonLine =
    R"({"timestamp":"2024-05-01T07:05:03.5+02:00","weight_cart":900,"weight_ema":899.5,"smart_filter_weight":898.25,)"
    R"("smart_filter_confidence":44.9,"weight_fsm_state":"SmartFilterConfigured","other":[1,2]})";

TEST_F(WeightLogFiles, JsonLines) {
  // The keys come in another order than in the first line, since they are matched by name.
  const std::string second =
      R"({"weight_fsm_state":"LoadCellsOffline","smart_filter_confidence":0,"smart_filter_weight":0,)"
      R"("weight_ema":0,"weight_cart":-1.5,"timestamp":"2024-05-01T06:00:00Z"})";
  // CRLF line ends and no line end after the last line.
  const auto entries =
      vardel::utils::read_json_weight_detection_records(file("log.jsonl", std::string(kJsonLine) + "\r\n" + second));
  ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  const auto& e = entries->front();
  EXPECT_EQ(e.timestamp, at(2024, 5, 1, 5, 5, 3, 500ms));  // kept in UTC
  EXPECT_EQ(e.weight_cart, 900.0f);
  EXPECT_EQ(e.weight_ema, 899.5f);
  EXPECT_EQ(e.smart_filter_weight, 898.25f);
  EXPECT_FLOAT_EQ(e.smart_filter_confidence, 44.9f);
  EXPECT_EQ(e.weight_fsm_state, WeightProcessorState::SmartFilterConfigured);
  EXPECT_EQ((*entries)[1].weight_cart, -1.5f);
  EXPECT_EQ((*entries)[1].weight_fsm_state, WeightProcessorState::LoadCellsOffline);

  const auto records = vardel::utils::parse_weight_detection_records_from_simplified_json_logs(*entries);
  EXPECT_EQ(records.front().filter_confidence, ConfidenceLevel::High);  // 44.9 → 25

  const auto trailing_newline =
      vardel::utils::read_json_weight_detection_records(file("t.jsonl", std::string(kJsonLine) + "\n"));
  ASSERT_TRUE(trailing_newline.has_value());
  // The final line end closes the last line and does not start an empty one, which would be an
  // error.
  EXPECT_EQ(trailing_newline->size(), 1u);
}

TEST_F(WeightLogFiles, JsonLineFailures) {
  const std::string good = kJsonLine;
  std::string no_state = good;
  // Removes the key together with its leading comma, so the rest is still valid JSON and the
  // missing key is the only fault.
  no_state.erase(no_state.find(",\"weight_fsm_state\""),
                 std::string(",\"weight_fsm_state\":\"SmartFilterConfigured\"").size());
  std::string bad_time = good;
  // Swaps the T for " x", which leaves the JSON intact and spoils only the timestamp.
  bad_time.replace(bad_time.find("T07"), 1, " x");
  // An empty line between two good ones is refused, not skipped. The duplicate key case drops the
  // closing brace and appends a second weight_cart, so the line still parses as an object. A
  // timestamp without a zone fails because UTC cannot be derived from it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty line", good + "\n\n" + good + "\n"},
      {"not JSON", good + "\nnot json\n"},
      {"an array", "[1,2]\n"},
      {"missing key", no_state + "\n"},
      {"unknown state", R"({"timestamp":"2024-05-01T07:05:03Z","weight_cart":1,"weight_ema":1,"smart_filter_weight":1,)"
                        R"("smart_filter_confidence":1,"weight_fsm_state":"Offline"})"},
      {"number as text",
       R"({"timestamp":"2024-05-01T07:05:03Z","weight_cart":"1","weight_ema":1,"smart_filter_weight":1,)"
       R"("smart_filter_confidence":1,"weight_fsm_state":"LoadCellsOffline"})"},
      {"duplicate key", good.substr(0, good.size() - 1) + R"(,"weight_cart":5})"},
      {"bad timestamp", bad_time},
      {"zone-less timestamp",
       R"({"timestamp":"2024-05-01T07:05:03","weight_cart":1,"weight_ema":1,"smart_filter_weight":1,)"
       R"("smart_filter_confidence":1,"weight_fsm_state":"LoadCellsOffline"})"},
  };
  for (const auto& [what, text] : cases) {
    const auto entries = vardel::utils::read_json_weight_detection_records(file("bad.jsonl", text));
    ASSERT_FALSE(entries.has_value()) << what;
    EXPECT_EQ(entries.error().kind(), WeightLogError::Kind::JsonLine) << what;
    // These failures share one kind, and the text starts with the line so that a bad entry can be
    // found in a long log.
    EXPECT_TRUE(entries.error().to_string().starts_with("JsonError: line ")) << entries.error().to_string();
  }

  // A line past the limit fails before it is held in full; one at the limit is read.
  const auto path = file("long.jsonl", good + "\n");
  // The second limit is the line length without its line end: the file holds good.size() + 1 bytes
  // and still passes.
  EXPECT_TRUE(vardel::utils::read_json_weight_detection_records(path, {10, good.size()}).has_value());
  const auto too_long = vardel::utils::read_json_weight_detection_records(path, {10, good.size() - 1});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().to_string().find("longer than"), std::string::npos);

  // Both lines are valid and short enough, so only the limit of one record can be the cause.
  const auto too_many =
      vardel::utils::read_json_weight_detection_records(file("many.jsonl", good + "\n" + good + "\n"), {1, 1024});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), WeightLogError::Kind::TooManyRecords);
}

}  // namespace

// labels: unit eventrelay
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "eventrelay/error.hpp"
#include "eventrelay/eventrelay.hpp"
#include "eventrelay/records.hpp"
#include "domain/csv.hpp"
#include "text/utc_text.hpp"

using namespace vardel::eventrelay;

namespace {

// The tests below copy this text and cut or swap parts of it by exact search. Respacing
// "info":null, or "type":3 would make find return npos and the replace that follows throw. The key
// "extra" belongs to no field, and the decoder has to accept and drop it.
const std::string kLocationA =
    R"({"id":"1","serial":"A","name":"Cart A","type":3,"live":true,"fill":{"amount":0.1,"capacity":1000,"unit":"kg"},)"
    R"("gps":{"latitude":51.5,"longitude":-0.25,"course":90,"speed":3.5},"timestamp":"whenever","info":null,"extra":[1]})";

}  // namespace

TEST(EventrelayRecords, LocationRoundTripsInRecordOrderWithShortestFloats) {
  auto record = decode_location(kLocationA);
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(record->serial, "A");
  EXPECT_TRUE(record->info.is_null());
  LatestLocations table;
  EXPECT_EQ(table.put(*record), 0u);
  // Whole numbers in float fields gain a decimal (1000 becomes 1000.0, 90 becomes 90.0), while 0.1
  // stays 0.1 instead of showing its binary rounding. The integer type stays 3, and the timestamp
  // passes through as plain text, so "whenever" is valid.
  EXPECT_EQ(
      table.json(),
      R"([{"id":"1","serial":"A","name":"Cart A","type":3,"live":true,"fill":{"amount":0.1,"capacity":1000.0,"unit":"kg"},)"
      R"("gps":{"latitude":51.5,"longitude":-0.25,"course":90.0,"speed":3.5},"timestamp":"whenever","info":null}])");
}

TEST(EventrelayRecords, LatestLocationsKeepTheNewestWithinTheirBounds) {
  auto base = decode_location(kLocationA);
  ASSERT_TRUE(base);
  // Makes variants that differ only in serial, the table's key, and in the length of info, which
  // pads the record to a wanted size.
  const auto record = [&](const std::string& serial, std::size_t info_bytes = 0) {
    auto r = *base;
    r.serial = serial;
    r.info = std::string(info_bytes, 'i');
    return r;
  };
  // Joins the serials in the order json() writes them; one-letter serials keep the result
  // unambiguous.
  const auto serials = [](const LatestLocations& t) {
    std::string out;
    auto array = vardel::utils::parse_json(t.json());
    for (const auto& r : *array) out += r["serial"].get<std::string>();
    return out;
  };
  // Three records at most: the one updated longest ago gives way ("A" was updated after "B").
  LatestLocations few(3, 1 << 20);
  // put returns how many records it evicted. The second "A" replaces the first, so the table still
  // holds three and nothing leaves.
  for (const char* s : {"A", "B", "C", "A"}) EXPECT_EQ(few.put(record(s)), 0u) << s;
  EXPECT_EQ(few.put(record("D")), 1u);
  // The update order is C, A, D, yet the text lists A first: output order is not eviction order.
  EXPECT_EQ(serials(few), "ACD");
  // A byte bound: a large record makes room for itself; one larger than the whole bound is refused
  // and the table is left as it was.
  LatestLocations small(100, 2100);
  for (const char* s : {"A", "B", "C"}) small.put(record(s, 100));
  // Removing A alone must free enough room for D. The count depends on the paddings, the bound and
  // the length of kLocationA together, so changing one may shift it.
  EXPECT_EQ(small.put(record("D", 1200)), 1u);
  EXPECT_EQ(serials(small), "BCD");
  EXPECT_LE(small.bytes(), 2100u);
  EXPECT_EQ(small.put(record("E", 5000)), std::nullopt);
  // B is already stored, so the size check has to come before the old B is removed, or a refused
  // update would lose it. A refusal gives nullopt, distinct from 0 evictions.
  EXPECT_EQ(small.put(record("B", 5000)), std::nullopt);
  EXPECT_EQ(serials(small), "BCD");
  EXPECT_LE(small.bytes(), 2100u);
}

TEST(EventrelayRecords, NonFiniteFloatsAreWrittenAsNull) {
  auto record = decode_location(kLocationA);
  ASSERT_TRUE(record);
  // JSON has no NaN or infinity, so these values are set on the decoded record instead of in the
  // text.
  record->gps.speed = std::numeric_limits<float>::quiet_NaN();
  record->fill.amount = std::numeric_limits<float>::infinity();
  std::string out;
  append_location(out, *record);
  EXPECT_NE(out.find(R"("amount":null)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("speed":null)"), std::string::npos) << out;
}

TEST(EventrelayRecords, StrictDecodersRefuseWhatTheRecordsDoNotHold) {
  struct Case {
    const char* text;
    const char* what;
  };
  const Case location_cases[] = {
      {R"({"id":"1"})", "missing field"},
      {"", ""},
      {R"({"id":"1","id":"2"})", "duplicate"},
  };
  for (const auto& c : location_cases) EXPECT_FALSE(decode_location(c.text)) << c.text;
  std::string no_info = kLocationA;
  // Removes the whole 12-character member. A null info is accepted, but the key itself must be
  // present.
  no_info.replace(no_info.find(R"("info":null,)"), 12, "");
  EXPECT_FALSE(decode_location(no_info));
  std::string type_too_big = kLocationA;
  // 256 is the first value beyond eight bits; it must be refused, not wrapped to 0.
  type_too_big.replace(type_too_big.find(R"("type":3)"), 8, R"("type":256)");
  EXPECT_FALSE(decode_location(type_too_big));

  EXPECT_TRUE(decode_sync_status(R"({"status":"Partial","status_date":"2026-03-01T08:05:09+01:00","errors":2})"));
  EXPECT_FALSE(decode_sync_status(R"({"status":"Bogus","status_date":"2026-03-01T08:05:09Z","errors":2})"));
  // Unlike a location's timestamp, status_date must parse as a date.
  EXPECT_FALSE(decode_sync_status(R"({"status":"Failed","status_date":"yesterday","errors":2})"));
  EXPECT_FALSE(decode_sync_status(R"({"status":"Failed","status_date":"2026-03-01T08:05:09Z","errors":-1})"));
  EXPECT_TRUE(decode_re_sync(R"({"triggered_by":""})"));
  EXPECT_FALSE(decode_re_sync(R"({"triggered_by":5})"));
}

TEST(EventrelayRecords, DataTextIsTheStringOrNothing) {
  EXPECT_EQ(data_text(vardel::utils::Json("abc")), "abc");
  // A value that is not a string yields empty text instead of its JSON form or an exception.
  EXPECT_EQ(data_text(vardel::utils::Json::object()), "");
  EXPECT_EQ(data_text(vardel::utils::Json()), "");
}

TEST(EventrelayRecords, StatusDateIsShownInUtc) {
  auto message = decode_sync_status(R"({"status":"Failed","status_date":"2026-03-01T08:05:09+01:00","errors":2})");
  ASSERT_TRUE(message);
  // The +01:00 offset is subtracted, so 08:05:09 becomes 07:05:09.
  EXPECT_EQ(vardel::utils::utc_text(message->status_date), "2026-03-01 07:05:09 UTC");
  auto fraction = vardel::utils::parse_rfc3339_utc("2026-03-01T07:05:09.25Z");
  ASSERT_TRUE(fraction);
  // A fraction is padded to milliseconds (.25 becomes .250); whole seconds show none.
  EXPECT_EQ(vardel::utils::utc_text(*fraction), "2026-03-01 07:05:09.250 UTC");
}

TEST(EventrelayError, DisplayAndDebugFollowTheVariantTable) {
  auto json = EventrelayError::make<EventrelayError::Kind::JsonError>(vardel::utils::JsonError("bad"));
  EXPECT_EQ(json.display(), "JsonError: bad");
  EXPECT_EQ(json.debug(), R"(JsonError("bad"))");
  auto store = EventrelayError::make<EventrelayError::Kind::ParameterStoreError>(
      vardel::parameter_store::ParameterStoreError::none_value());
  // Display texts nest: the outer variant's name comes before the inner error's own display text,
  // whereas debug wraps the inner variant in parentheses.
  EXPECT_EQ(store.display(), "ParameterStoreError: NoneValue: Expected a value, found Option::None");
  EXPECT_EQ(store.debug(), "ParameterStoreError(NoneValue)");
  auto config = EventrelayError::configuration_error({"service_log_mode", "2", "0 or 1"});
  EXPECT_EQ(config.variant_name(), "ConfigurationError");
  EXPECT_EQ(config.debug(),
            "ConfigurationError(" + config.get<EventrelayError::Kind::ConfigurationError>()->message() + ")");
  auto file = EventrelayError::make<EventrelayError::Kind::FileWatchError>(FileWatchFailure{"gone"});
  EXPECT_EQ(file.display(), "FileWatchError: gone");
}

TEST(EventrelayProgram, CloudBaseUrlSchemeRule) {
  struct Case {
    const char* value;
    const char* base;
  };
  const Case cases[] = {
      {"http://cloud.example", "http://cloud.example"},
      {"https://cloud.example", "https://cloud.example"},
      {"cloud.example", "https://cloud.example"},
      {"HTTPS://cloud.example", "https://HTTPS://cloud.example"},
      {" https://cloud.example", "https:// https://cloud.example"},
      {"", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_base_url(c.value), c.base) << c.value;
}

// labels: unit samplejournal
// The recording rule of one group with an injected clock: changes, rate limits and the held-back
// (pending) values that the group's flush timer records later. Also the group table's shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "samplejournal/groups.hpp"
#include "samplejournal/recorder.hpp"

using namespace vardel::samplejournal;
using namespace std::chrono_literals;
using Clock = GroupRecorder::Clock;
using ::testing::ElementsAre;

namespace {

// Each recorder test plays a short script against a GroupRecorder: Timeline sets the time,
// on_pair() offers a value, and flush() collects what was held back. A Record coming back means a
// line is due now; an empty result means the value was unchanged or had to wait. Time moves only
// through at(), so the outcome does not depend on how fast the test runs. The clock closure points
// back at its Timeline, which must therefore stay alive and unmoved while the recorder can call
// it. The GroupTable test needs no clock and checks constants only.
struct Timeline {
  Clock::time_point start = Clock::time_point() + 1h;
  Clock::time_point now = start;
  // The closure reads `now` at each call, so a recorder built earlier sees every later at().
  GroupRecorder::Now clock() {
    return [this] { return now; };
  }
  // Counted from start, not from the previous step: at(500ms) followed by at(1000ms) stands at
  // 1000 ms, not 1500.
  void at(std::chrono::milliseconds t) { now = start + t; }
};

// Optional, to compare directly with on_pair()'s result. An absent value inside a Record is still
// a line to write, unlike an empty result.
std::optional<Record> rec(std::string name, std::optional<std::string> value) {
  return Record{std::move(name), std::move(value)};
}

}  // namespace

TEST(GroupTable, TenGroupsOneHundredEightDistinctNamesAndTheLimits) {
  std::set<std::string_view> all;
  std::size_t count = 0;
  std::vector<std::string_view> order;
  for (const auto& row : GROUPS) {
    order.push_back(row.group);
    // The sum counts a name once per group and the set once overall, so a name listed in two
    // groups makes the two checks below disagree.
    count += row.names.size();
    all.insert(row.names.begin(), row.names.end());
    EXPECT_EQ(std::string(row.group) + ".log", row.file);
  }
  EXPECT_EQ(count, kNameCount);
  EXPECT_EQ(all.size(), kNameCount);
  EXPECT_THAT(order, ElementsAre("gps", "auger", "joystick", "lift", "system", "tarp", "wheel", "weight", "cellular",
                                 "hillside"));
  // The indexes follow the order just checked: 1 is auger, 4 system, 9 hillside. Moving a row
  // means changing these too.
  EXPECT_EQ(GROUPS[1].min_interval, 1000ms);
  EXPECT_EQ(GROUPS[4].min_interval, 5000ms);
  EXPECT_EQ(GROUPS[9].min_interval, 125ms);
  EXPECT_TRUE(GROUPS[3].names.empty());
  EXPECT_TRUE(GROUPS[5].names.empty());
  std::vector<std::string_view> served;
  // SERVING_ORDER holds indexes into GROUPS. It differs from the table order only in putting auger
  // before gps.
  for (auto i : SERVING_ORDER) served.push_back(GROUPS[i].group);
  EXPECT_THAT(served, ElementsAre("auger", "gps", "joystick", "lift", "system", "tarp", "wheel", "weight", "cellular",
                                  "hillside"));
}

TEST(GroupRecorder, UnlimitedGroupRecordsEveryChangeOnly) {
  GroupRecorder r(std::nullopt);
  // A first sighting is recorded even when the key is absent, so "never seen" and "seen absent"
  // are different states.
  EXPECT_EQ(r.on_pair("GPS_SPEED", std::nullopt), rec("GPS_SPEED", std::nullopt));
  EXPECT_EQ(r.on_pair("GPS_SPEED", std::nullopt), std::nullopt);
  EXPECT_EQ(r.on_pair("GPS_SPEED", "1.5"), rec("GPS_SPEED", "1.5"));
  EXPECT_EQ(r.on_pair("GPS_SPEED", "1.5"), std::nullopt);
  EXPECT_EQ(r.on_pair("GPS_SPEED", ""), rec("GPS_SPEED", ""));
  EXPECT_EQ(r.on_pair("GPS_SPEED", std::nullopt), rec("GPS_SPEED", std::nullopt));
  EXPECT_EQ(r.next_flush(), std::nullopt);
}

TEST(GroupRecorder, AugerChangeHeldBackIsRecordedWhenTheSecondHasPassed) {
  Timeline t;
  GroupRecorder r(1000ms, t.clock());
  EXPECT_EQ(r.on_pair("PTO_SPEED", "A"), rec("PTO_SPEED", "A"));
  t.at(500ms);
  EXPECT_EQ(r.on_pair("PTO_SPEED", "B"), std::nullopt);
  ASSERT_TRUE(r.next_flush());
  // The wait must be strictly longer than the interval, hence one clock tick past 1000 ms.
  EXPECT_EQ(*r.next_flush(), t.start + 1000ms + Clock::duration(1));
  t.at(1000ms);
  EXPECT_TRUE(r.flush().empty()) << "exactly one second is not more than the interval";
  t.at(1001ms);
  EXPECT_THAT(r.flush(), ElementsAre(Record{"PTO_SPEED", "B"}));
  EXPECT_EQ(r.pending(), 0u);
  // 2000 - 1001 = 999 ms since the flush, so C waits; at 2002 ms it is 1001 ms and goes out.
  t.at(2000ms);
  EXPECT_EQ(r.on_pair("PTO_SPEED", "C"), std::nullopt) << "the flush at 1.001 s restarted the interval";
  t.at(2002ms);
  EXPECT_THAT(r.flush(), ElementsAre(Record{"PTO_SPEED", "C"}));
  // 3100 - 2002 = 1098 ms, past the interval, so D is recorded straight away with no flush.
  t.at(3100ms);
  EXPECT_EQ(r.on_pair("PTO_SPEED", "D"), rec("PTO_SPEED", "D"));
}

TEST(GroupRecorder, SystemUnchangedRewriteRestartsTheIntervalAndTheChangeComesAtEleven) {
  Timeline t;
  GroupRecorder r(5000ms, t.clock());
  EXPECT_EQ(r.on_pair("LOAD_AVERAGE", "1"), rec("LOAD_AVERAGE", "1"));
  t.at(6000ms);
  // Nothing is written, yet the interval now runs from 6000 ms. The change at 9000 ms is thus only
  // 3000 ms in and falls due after 6000 + 5000 = 11000 ms; counted from 0 it would have been
  // recorded at once.
  EXPECT_EQ(r.on_pair("LOAD_AVERAGE", "1"), std::nullopt);
  t.at(9000ms);
  EXPECT_EQ(r.on_pair("LOAD_AVERAGE", "2"), std::nullopt);
  EXPECT_EQ(*r.next_flush(), t.start + 11000ms + Clock::duration(1));
  t.at(11001ms);
  EXPECT_THAT(r.flush(), ElementsAre(Record{"LOAD_AVERAGE", "2"}));
}

TEST(GroupRecorder, PendingTable) {
  Timeline t;
  GroupRecorder r(1000ms, t.clock());
  r.on_pair("A", "1");
  r.on_pair("B", "1");
  t.at(100ms);
  // A newer held-back value replaces the pending one.
  EXPECT_EQ(r.on_pair("A", "2"), std::nullopt);
  EXPECT_EQ(r.on_pair("A", "3"), std::nullopt);
  // Back to the recorded value: nothing is owed.
  EXPECT_EQ(r.on_pair("B", "2"), std::nullopt);
  EXPECT_EQ(r.on_pair("B", "1"), std::nullopt);
  EXPECT_EQ(r.pending(), 1u);
  // An absent key is a value of its own.
  t.at(200ms);
  // C is first seen here, so its interval starts at 200 ms while A's started at 0.
  r.on_pair("C", "x");
  t.at(300ms);
  EXPECT_EQ(r.on_pair("C", std::nullopt), std::nullopt);
  // A has waited 1150 ms and goes out; C is at 950 ms and stays pending.
  t.at(1150ms);
  EXPECT_THAT(r.flush(), ElementsAre(Record{"A", "3"}));
  EXPECT_EQ(r.pending(), 1u);
  t.at(1250ms);
  // An unchanged rewrite after the interval records the held-back (current) value at once.
  EXPECT_EQ(r.on_pair("C", std::nullopt), rec("C", std::nullopt));
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.next_flush(), std::nullopt);
}

TEST(GroupRecorder, HillsideEveryFiftyMillisecondsGivesOneLinePerIntervalWithTheLatestValue) {
  Timeline t;
  GroupRecorder r(125ms, t.clock());
  struct Line {
    std::chrono::milliseconds at;
    std::string value;
  };
  std::vector<Line> lines;
  std::string latest;
  for (int ms = 0; ms <= 3300; ++ms) {
    t.at(std::chrono::milliseconds(ms));
    // Flushes only once the announced time has come, as a timer would, and before any write of the
    // same millisecond.
    if (auto due = r.next_flush(); due && *due <= t.now) {
      for (auto& record : r.flush()) lines.push_back({std::chrono::milliseconds(ms), *record.value});
    }
    if (ms % 50 == 0 && ms <= 3000) {
      latest = std::to_string(ms);
      if (auto record = r.on_pair("HSA_STATE", latest))
        lines.push_back({std::chrono::milliseconds(ms), *record->value});
    }
    // Lines come 126 ms apart (0, 126, 252, ...), the first whole millisecond past the interval.
    // Multiples of 126 and 50 first meet at 3150, after the last write, so no flush shares a
    // millisecond with a newer value.
    if (!lines.empty() && lines.back().at == std::chrono::milliseconds(ms)) {
      EXPECT_EQ(lines.back().value, latest) << "each line holds the latest value, at " << ms;
    }
  }
  // A loose lower bound of 20; the 126 ms spacing gives 25 lines, the last at 3024 ms holding
  // "3000".
  ASSERT_GE(lines.size(), 3000u / 150);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GT(lines[i].at - lines[i - 1].at, 125ms) << i;
  }
  EXPECT_EQ(lines.back().value, latest) << "the last value is not left unrecorded";
}

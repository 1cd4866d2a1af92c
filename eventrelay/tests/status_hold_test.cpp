// labels: unit eventrelay
// What the writer of CLOUD_SYNC_STATUS holds after a sequence of sync-status messages taken faster
// than it writes (nothing written in between), and after one write in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "eventrelay/records.hpp"
#include "eventrelay/status_hold.hpp"

namespace status_hold_test {

using vardel::eventrelay::HeldStatus;
using vardel::eventrelay::kMaxHeldFailures;
using vardel::eventrelay::SyncStatusHold;
using vardel::eventrelay::SyncStatusMessage;
using vardel::utils::SyncStatus;

namespace {

constexpr SyncStatus S = SyncStatus::Syncing;
constexpr SyncStatus F = SyncStatus::Failed;
constexpr SyncStatus P = SyncStatus::Partial;
constexpr SyncStatus OK = SyncStatus::Success;
constexpr SyncStatus U = SyncStatus::Unknown;

struct In {
  SyncStatus status;
  int date = 0;  // minutes after a fixed instant
  std::uint32_t errors = 1;
  bool write_before = false;  // the writer takes what is first held before this message comes
};

struct Row {
  const char* name;
  std::vector<In> in;
  std::vector<HeldStatus> held;  // left when the sequence is over, oldest first
  std::size_t resent;            // messages taken as a resend
  std::uint64_t left_out;        // failures left out
};

SyncStatusMessage message(const In& in) {
  SyncStatusMessage m;
  m.status = in.status;
  m.status_date = vardel::utils::NaiveDateTime{std::chrono::minutes{in.date}};
  m.errors = in.errors;
  return m;
}

HeldStatus h(SyncStatus s, bool repeat = false) { return {s, repeat}; }

std::vector<In> failures_and_syncing(std::size_t n) {
  std::vector<In> in;
  for (std::size_t i = 0; i < n; ++i) {
    in.push_back({F, static_cast<int>(i)});
    in.push_back({S});
  }
  return in;
}

// clang-format off
const Row kRows[] = {
    {"OneStatus", {{S}}, {h(S)}, 0, 0},
    {"OtherStatusesFoldIntoTheNewest", {{S}, {U}, {OK}}, {h(OK)}, 0, 0},
    {"AFailedResentIsTakenOnce", {{S}, {F}, {F}, {OK}}, {h(S), h(F), h(OK)}, 1, 0},
    {"AResentFailedAfterItsWriteIsTakenOnce", {{F}, {F, 0, 1, true}}, {}, 1, 0},
    {"AnotherDateIsAnotherFailure", {{F}, {F, 5}}, {h(F), h(F)}, 0, 0},
    {"AnotherErrorCountIsAnotherFailure", {{F}, {F, 0, 2}}, {h(F), h(F)}, 0, 0},
    {"APartialAfterTheSameFailedIsNoResend", {{F}, {P}}, {h(F), h(P)}, 0, 0},
    {"AFailureAfterAnotherStatusIsNeverAResend", {{F}, {S}, {F}}, {h(F), h(S), h(F)}, 0, 0},
    {"FailuresKeepTheirOrderWithTheStatusesBetween", {{S}, {F}, {S}, {P}, {S}},
     {h(S), h(F), h(S), h(P), h(S)}, 0, 0},
    // Syncing written, then the cloud repeats it: a beat, written when its refresh is up.
    {"TheStatusTakenBeforeAgainIsARepeat", {{S}, {S, 0, 1, true}}, {h(S, true)}, 0, 0},
    {"ARepeatGivesWayToANewerStatus", {{S}, {S, 0, 1, true}, {OK}}, {h(OK)}, 0, 0},
    {"ARepeatGivesWayToAFailure", {{S}, {S, 0, 1, true}, {F}}, {h(F)}, 0, 0},
    // Not written yet, so not a beat: it is still owed in its own slot.
    {"TheSameStatusBeforeItsWriteFoldsIntoIt", {{S}, {S}}, {h(S)}, 0, 0},
    {"RepeatIsJudgedAgainstTheLastTakenNotTheLastWritten", {{F}, {S, 0, 1, true}, {F}},
     {h(S), h(F)}, 0, 0},
};
// clang-format on

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class StatusHold : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(StatusHold, HoldsWhatTheWriterOwes) {
  const Row& row = GetParam();
  SyncStatusHold hold;
  std::size_t resent = 0;
  for (const In& in : row.in) {
    if (in.write_before && !hold.empty()) hold.pop();
    resent += hold.take(message(in)) == SyncStatusHold::Taken::Resent;
  }
  std::vector<HeldStatus> held;
  while (!hold.empty()) held.push_back(hold.pop());
  ASSERT_EQ(held.size(), row.held.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].status, row.held[i].status) << i;
    EXPECT_EQ(held[i].repeat, row.held[i].repeat) << i;
  }
  EXPECT_EQ(resent, row.resent);
  EXPECT_EQ(hold.left_out(), row.left_out);
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusHold, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row_info) { return std::string(row_info.param.name); });

// A flood of failures, each with its own date and a Syncing after it: what is held stays the last
// few failures with the statuses around them, and every failure pushed past is counted.
TEST(StatusHoldBound, AFloodKeepsTheLastFailuresAndCountsTheRest) {
  SyncStatusHold hold;
  constexpr std::size_t kSent = 10'000;
  std::size_t most = 0;
  for (const In& in : failures_and_syncing(kSent)) {
    hold.take(message(in));
    most = std::max(most, hold.size());
  }
  EXPECT_LE(most, 2 * kMaxHeldFailures + 1);
  EXPECT_EQ(hold.left_out(), kSent - kMaxHeldFailures);
  std::vector<HeldStatus> held;
  while (!hold.empty()) held.push_back(hold.pop());
  std::vector<HeldStatus> wanted{h(S)};  // the status between the failure left out and the next
  for (std::size_t i = 0; i < kMaxHeldFailures; ++i) {
    wanted.push_back(h(F));
    wanted.push_back(h(S));
  }
  ASSERT_EQ(held.size(), wanted.size());
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], wanted[i]) << i;
}

}  // namespace status_hold_test

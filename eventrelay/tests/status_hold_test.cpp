// labels: unit eventrelay
// What the writer of CLOUD_SYNC_STATUS owes after a sequence of sync-status messages taken faster
// than it writes (nothing written in between, or one write where a row says so), and whether what
// it owes only repeats what it wrote last (a beat).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "eventrelay/records.hpp"
#include "eventrelay/status_hold.hpp"

namespace status_hold_test {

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
  const char* channel = "private-p";
};

struct Row {
  const char* name;
  std::vector<In> in;
  std::vector<SyncStatus> held;  // owed when the sequence is over, oldest first (moot repeats dropped)
  bool beat;                     // what is owed repeats the status written last: a beat, not news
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

std::vector<In> failures_and_syncing(std::size_t n) {
  std::vector<In> in;
  for (std::size_t i = 0; i < n; ++i) {
    in.push_back({F, static_cast<int>(i)});
    in.push_back({S});
  }
  return in;
}

constexpr bool kWrite = true;

// On the asset's channel, the board's second.
In asset(SyncStatus status, int date = 0) { return {status, date, 1, false, "private-p.s"}; }

// clang-format off
const Row kRows[] = {
    {"OneStatus", {{S}}, {S}, false, 0, 0},
    {"OtherStatusesFoldIntoTheNewest", {{S}, {U}, {OK}}, {OK}, false, 0, 0},
    {"AFailedResentIsTakenOnce", {{S}, {F}, {F}, {OK}}, {S, F, OK}, false, 1, 0},
    {"AResentFailedAfterItsWriteIsTakenOnce", {{F}, {F, 0, 1, kWrite}}, {}, false, 1, 0},
    {"AnotherDateIsAnotherFailure", {{F}, {F, 5}}, {F, F}, false, 0, 0},
    {"AnotherErrorCountIsAnotherFailure", {{F}, {F, 0, 2}}, {F, F}, false, 0, 0},
    {"APartialAfterTheSameFailedIsNoResend", {{F}, {P}}, {F, P}, false, 0, 0},
    {"AFailureAfterAnotherStatusIsNeverAResend", {{F}, {S}, {F}}, {F, S, F}, false, 0, 0},
    {"AFailureAfterAnotherStatusWrittenIsNeverAResend", {{F}, {S, 0, 1, kWrite}, {F}}, {S, F}, false, 0, 0},
    // The same message on the other channel, later and with others between, is a copy.
    {"ACopyAfterAnotherStatusOfTheFirstChannel", {{F}, {OK}, asset(F)}, {F, OK}, false, 1, 0},
    {"EveryStatusOnBothChannelsInterleaved", {{S}, {F}, asset(S), {OK}, asset(F), asset(OK)}, {S, F, OK}, false, 1, 0},
    {"ACopyAfterItsFailureIsWritten", {{F}, {OK, 0, 1, kWrite}, asset(F)}, {OK}, false, 1, 0},
    {"TwoFailuresEachCopiedLater", {{F}, {F, 5}, asset(F), asset(F, 5)}, {F, F}, false, 2, 0},
    {"TheCopyComesFirst", {asset(F), {F}, {F}}, {F}, false, 2, 0},
    // Each failure stands for one copy: the second Failed of the asset's channel follows a Syncing
    // there, and the user's Failed is matched already.
    {"AFailureMatchesOneCopyOnly", {{F}, asset(S), asset(F), asset(S), asset(F)}, {F, S, F}, false, 1, 0},
    {"FailedSyncingFailedOnBothChannels", {{F}, asset(F), {S}, asset(S), {F}, asset(F)}, {F, S, F}, false, 2, 0},
    {"FailuresKeepTheirOrderWithTheStatusesBetween", {{S}, {F}, {S}, {P}, {S}}, {S, F, S, P, S}, false, 0, 0},
    // Syncing written, then the cloud repeats it: a beat, written when its refresh is up.
    {"TheStatusWrittenLastAgainIsABeat", {{S}, {S, 0, 1, kWrite}}, {S}, true, 0, 0},
    {"ABeatGivesWayToANewerStatus", {{S}, {S, 0, 1, kWrite}, {OK}}, {OK}, false, 0, 0},
    {"ABeatGivesWayToAFailure", {{S}, {S, 0, 1, kWrite}, {F}}, {F}, false, 0, 0},
    {"AFailureIsNeverABeat", {{F}, {F, 5, 1, kWrite}}, {F}, false, 0, 0},
    // Not written yet, so not a beat: it is still owed in its own slot.
    {"TheSameStatusBeforeItsWriteFoldsIntoIt", {{S}, {S}}, {S}, false, 0, 0},
};
// clang-format on

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class StatusHold : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(StatusHold, HoldsWhatTheWriterOwes) {
  const Row& row = GetParam();
  SyncStatusHold hold;
  std::optional<SyncStatus> written;
  std::size_t resent = 0;
  for (const In& in : row.in) {
    if (in.write_before && !hold.empty()) written = hold.pop();
    resent += hold.take(message(in), in.channel) == SyncStatusHold::Taken::Resent;
  }
  hold.drop_moot_repeats(written);
  EXPECT_EQ(hold.front_repeats(written), row.beat);
  std::vector<SyncStatus> held;
  while (!hold.empty()) held.push_back(hold.pop());
  EXPECT_EQ(held, row.held);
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
    hold.take(message(in), in.channel);
    most = std::max(most, hold.size());
  }
  EXPECT_LE(most, 2 * kMaxHeldFailures + 1);
  EXPECT_EQ(hold.left_out(), kSent - kMaxHeldFailures);
  std::vector<SyncStatus> held;
  while (!hold.empty()) held.push_back(hold.pop());
  std::vector<SyncStatus> wanted{S};  // the status between the failure left out and the next
  for (std::size_t i = 0; i < kMaxHeldFailures; ++i) {
    wanted.push_back(F);
    wanted.push_back(S);
  }
  EXPECT_EQ(held, wanted);
}

}  // namespace status_hold_test

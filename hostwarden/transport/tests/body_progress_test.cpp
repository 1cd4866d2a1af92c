// labels: unit hostwarden
// How slowly a request body may come: only the time spent waiting for the client counts, and each
// window of it must bring its minimum.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "hostwarden/transport/body_progress.hpp"

namespace body_progress_test {

using vardel::hostwarden::AnswerPace;
using vardel::hostwarden::BodyProgress;
using namespace std::chrono_literals;

TEST(BodyProgress, EachWindowOfWaitingMustBringItsMinimum) {
  BodyProgress progress(20s, 1000);
  EXPECT_EQ(progress.allowance(), 20s);
  // A byte now and then: each wait within its own allowance, the window runs out all the same.
  progress.record(9s, 1);
  EXPECT_EQ(progress.allowance(), 11s);
  progress.record(9s, 1);
  EXPECT_EQ(progress.allowance(), 2s);
  progress.record(2s, 1);
  EXPECT_EQ(progress.allowance(), BodyProgress::Duration::zero());
}

TEST(BodyProgress, AWindowThatBroughtItsMinimumStartsTheNext) {
  BodyProgress progress(20s, 1000);
  progress.record(15s, 600);
  progress.record(4s, 400);  // 1000 bytes in 19 s
  EXPECT_EQ(progress.allowance(), 20s);
  // The bytes of an ended window do not carry over.
  progress.record(19s, 999);
  EXPECT_EQ(progress.allowance(), 1s);
}

// An answer's piece that went whole means the client keeps up: an event stream that sends a few
// bytes now and then, each taken at once, is never cut off however long it lives.
TEST(BodyProgress, CatchingUpStartsTheNextWindow) {
  BodyProgress progress(20s, 1000);
  for (int i = 0; i < 100; ++i) {
    progress.record(1s, 3);
    progress.caught_up();
  }
  EXPECT_EQ(progress.allowance(), 20s);
  progress.record(19s, 3);
  EXPECT_EQ(progress.allowance(), 1s);
}

TEST(BodyProgress, TheDefaultsAreAboutHalfAKilobyteASecond) {
  BodyProgress progress;
  EXPECT_EQ(progress.allowance(), vardel::hostwarden::kBodyWindow);
  progress.record(vardel::hostwarden::kBodyWindow - 1ms, vardel::hostwarden::kBodyWindowBytes - 1);
  EXPECT_EQ(progress.allowance(), 1ms);
}

// An answer's waits, the same over both protocols: each lasts at most the progress deadline and
// what is left of the window; a wait that saw nothing go for the whole deadline ends the answer,
// and so does a window that ran out below its minimum.
TEST(AnswerPace, EachWaitIsBoundedByTheDeadlineAndTheWindow) {
  struct Wait {
    AnswerPace::Duration waited;
    std::uint64_t bytes;
    bool goes_on;                      // what record() says
    AnswerPace::Duration next_wait;    // after it
  };
  struct Case {
    const char* what;
    std::vector<Wait> waits;
  };
  const Case cases[] = {
      {"nothing taken for the progress deadline", {{10s, 0, false, 10s}}},
      {"a byte now and then runs the window out", {{9s, 1, true, 10s}, {9s, 1, true, 2s}, {2s, 1, true, 0s}}},
      {"a window that brought its minimum starts the next", {{15s, 600, true, 5s}, {4s, 400, true, 10s}}},
      {"short waits without bytes are the client's all the same", {{5s, 0, true, 10s}, {9s, 0, true, 6s}}},
  };
  for (const auto& c : cases) {
    AnswerPace pace(10s, 20s, 1000);
    EXPECT_EQ(pace.next_wait(), 10s) << c.what;
    for (const auto& wait : c.waits) {
      EXPECT_EQ(pace.record(wait.waited, wait.bytes), wait.goes_on) << c.what;
      EXPECT_EQ(pace.next_wait(), wait.next_wait) << c.what;
    }
  }
}

// A piece that went out whole means the client keeps up: what the answer waits for besides the
// client (the next text of an event stream, the disk) never counts against it.
TEST(AnswerPace, APieceThatWentOutWholeStartsTheNextWindow) {
  AnswerPace pace(10s, 20s, 1000);
  pace.record(9s, 0);
  pace.record(9s, 10);
  EXPECT_EQ(pace.next_wait(), 2s);
  pace.caught_up();
  EXPECT_EQ(pace.next_wait(), 10s);
}

}  // namespace body_progress_test

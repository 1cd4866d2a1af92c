// labels: unit hostwarden
// How slowly a request body may come: only the time spent waiting for the client counts, and each
// window of it must bring its minimum.
#include <gtest/gtest.h>

#include <chrono>

#include "hostwarden/transport/body_progress.hpp"

namespace body_progress_test {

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

}  // namespace body_progress_test

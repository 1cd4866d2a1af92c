// labels: program harness
// cost: 500
// timeout: 1200

// ./run.sh's supervision when Redis and the programs on it end in one go, round after round. A file
// of its own: twenty rounds take minutes, more on a loaded machine, and need a test time of their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devtools/tests/run_sh_fixture.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace run_sh_kill_test {
namespace {

using namespace vardel::testing;
using namespace vardel::testing::run_sh;

namespace fs = std::filesystem;

// A supervisor never loses an exit: Redis killed together with two programs in one go (bash's `wait -n`
// used to return one of such ends and never the other), twenty times, and each time Redis is back with
// the development settings and every program is back on it. No program is started while Redis does
// not answer.
TEST(RunSh, RedisKilledTogetherWithTwoProgramsIsBackWithEveryProgramEachTime) {
  RunSh board;
  // Two of them killed with Redis, the third ending on its own (which two turns each round).
  const std::vector<std::string> programs = {"fixcaster", "logferry", "tunnelplan"};
  const fs::path refused = board.checkout.dir / "refused";
  redis_programs(board.checkout, programs, refused);
  auto run = board.start();
  ASSERT_TRUE(eventually([&] { return all_subscribed(board, programs); }))
      << run->stdout_so_far() << run->stderr_so_far();

  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // The back-off doubles while a process keeps ending within 10 s of its start: every third round
    // lets everything run that long first, so that the restarts stay at 1, 2 and 4 s, not 30 s.
    if (round % 3 == 0 && round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    const std::string& first = programs[round % programs.size()];
    const std::string& second = programs[(round + 1) % programs.size()];
    const pid_t redis = latest_pid(*run, "redis-server");
    const pid_t one = latest_pid(*run, first);
    const pid_t two = latest_pid(*run, second);
    ASSERT_GT(redis, 0);
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    const std::size_t redis_ends = count(*run, "redis-server ended with signal 9 (KILL)");
    // (the programs first: once Redis is gone they end on their own)
    ASSERT_EQ(::kill(one, SIGKILL), 0);
    ASSERT_EQ(::kill(two, SIGKILL), 0);
    ASSERT_EQ(::kill(redis, SIGKILL), 0);

    ASSERT_TRUE(eventually(
        [&] {
          return count(*run, "redis-server ended with signal 9 (KILL)") > redis_ends &&
                 latest_pid(*run, "redis-server") != redis && latest_pid(*run, first) != one &&
                 latest_pid(*run, second) != two && board.redis({"GET", "LOADCELL_COUNT"}) == "4\n" &&
                 all_subscribed(board, programs);
        },
        std::chrono::seconds(90)))
        << "round " << round + 1 << " of " << kRounds << " (killed redis-server and " << first << " and " << second
        << ")\n"
        << run->stdout_so_far();
  }
  const std::string out = run->stdout_so_far();
  EXPECT_EQ(count(*run, "redis-server ended with signal 9 (KILL)"), std::size_t{kRounds}) << out;
  EXPECT_EQ(read_or_empty(refused), "") << "programs started while Redis did not answer\n" << out;
}

}  // namespace
}  // namespace run_sh_kill_test

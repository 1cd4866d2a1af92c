// labels: integration samplejournal
// The ten groups against a real redis-server: the serving order (auger first, then gps, joystick,
// lift, system, tarp, wheel, weight, cellular, hillside), one pair at a time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "parameter_store/string_parameter_store.hpp"
#include "samplejournal/groups.hpp"
#include "samplejournal/loggers.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"
#include "testing/watched_store.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel::samplejournal;
using vardel::parameter_store::StringParameterStore;
using vardel::testing::RedisServer;
using vardel::testing::run_async;
using vardel::testing::TempDir;

namespace {}  // namespace

TEST(Journal, PairsWaitingInSeveralGroupsAreServedInPriorityOrder) {
  RedisServer redis;
  TempDir folder;
  asio::io_context io{1};
  auto started = run_async(io, vardel::testing::start_watched_string_store(redis.url()));
  ASSERT_TRUE(started && *started);
  {
    auto journal = Journal::open(folder.path(), (*started)->store);
    ASSERT_TRUE(journal);
    for (const auto& row : GROUPS) EXPECT_TRUE(std::filesystem::exists(folder / std::string(row.file)));
    // Let the first reads of every watcher arrive before anything is served.
    vardel::testing::settle(io, 500ms);
    std::vector<std::size_t> served;
    for (std::size_t i = 0; i < kNameCount; ++i) {
      auto index = run_async(io, journal->serve_one());
      ASSERT_TRUE(index && *index);
      served.push_back(**index);
    }
    std::vector<std::size_t> expected;
    for (std::size_t index : SERVING_ORDER) expected.insert(expected.end(), GROUPS[index].names.size(), index);
    EXPECT_EQ(served, expected);

    redis.command({"SET", "GPS_SPEED", "1"});
    redis.command({"SET", "PTO_SPEED", "2"});
    vardel::testing::settle(io, 500ms);
    auto first = run_async(io, journal->serve_one());
    auto second = run_async(io, journal->serve_one());
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ(GROUPS[**first].group, "auger");
    EXPECT_EQ(GROUPS[**second].group, "gps");
  }
  (*started)->group.reset();
  vardel::testing::settle(io);
}

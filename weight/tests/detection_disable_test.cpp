// labels: integration detection weight

#include <cstdlib>

#include <gtest/gtest.h>

#include "parameter_store/tests/async_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "weight/detection.hpp"

namespace vardel::weight {
namespace {

namespace asio = boost::asio;
using parameter_store::ParameterStore;

asio::awaitable<void> disabled(std::string url, testing::LogCapture* logs) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store);
  // No watcher loop runs: opening a watcher would fail, so success here means none was opened.
  const FarmPort port{api_client::FarmManagementClient("http://127.0.0.1:9")};
  auto r = co_await run_detection(WeightDetectionSupervisor(MonoClock::now(), std::chrono::system_clock::now()),
                                  UnloadReporter(port), *store);
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(logs->lines_for(std::string(kDetectionTarget)),
            (std::vector<std::pair<log::Level, std::string>>{
                {log::Level::Warn, "Returning early because run_detection is disabled."}}));
  auto keys = co_await store->client().command("DBSIZE");
  CO_ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->integer, 0);
}

TEST(DetectionDisabled, ReturnsAtOnceWithoutOutputs) {
  ::setenv("DISABLE", "run_processor,run_detection", 1);  // read once, at the first ask
  testing::RedisServer server;
  testing::LogCapture logs(log::Level::Trace);
  test_support::run_async(disabled, server.url(), &logs);
}

}  // namespace
}  // namespace vardel::weight

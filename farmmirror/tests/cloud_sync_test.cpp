// labels: integration farmmirror
// run_cloud_sync with a short watchdog against a private redis-server and a fake farm-management
// service.

#include "farmmirror/cloud_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "parameter_store/parameter_store.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"
#include "testing/watched_store.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vardel::farmmirror;
using vardel::log::Level;
using vardel::parameter_store::ParameterStore;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::run_until;
using vardel::testing::ScriptedReply;

namespace {

constexpr std::string_view kTarget = "farmmirror::cloud_sync";
constexpr auto kPeriod = 400ms;
constexpr std::string_view kSync = "/api/cloud/sync";
constexpr std::string_view kStatus = "/api/cloud/sync-status";
constexpr std::string_view kUpdated = "/api/cloud/sync-status/updated";

std::string body(std::string_view status) { return R"({"detail":"","status":")" + std::string(status) + R"("})"; }

// The supervisor against a private redis-server and the fake farm-management service.
class Supervisor {
 public:
  Supervisor() {
    farm.route("GET", std::string(kSync), ScriptedReply::with(200, "{}"));
    farm.route("GET", std::string(kStatus), ScriptedReply::with(200, "{}"));
    farm.route("POST", std::string(kUpdated), ScriptedReply::with(200, "{}"));
  }

  void start(CloudSyncTimes times = {.period = kPeriod, .disarmed = 60s, .notify_limit = 5s},
             std::string farm_url = {}) {
    auto started = vardel::testing::run_async(io, vardel::testing::start_watched_store(redis.url()));
    if (!started || !*started) throw std::runtime_error("no store");
    started_.emplace(std::move(**started));
    outcome = vardel::testing::spawn(
        io,
        run_cloud_sync(started_->store,
                       vardel::api_client::FarmManagementClient(farm_url.empty() ? farm.url() : farm_url), times),
        stop_.slot());
  }

  ~Supervisor() {
    if (outcome && !outcome->finished) {
      stop_.emit(asio::cancellation_type::terminal);
      run_until(
          io, [&] { return outcome->finished; }, 10s);
    }
    if (started_) vardel::testing::close_watched_store(io, *started_);
  }

  void set(std::string_view status) { redis.command({"SET", "CLOUD_SYNC_STATUS", "\"" + std::string(status) + "\""}); }
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return run_until(io, done, limit);
  }
  std::size_t count(Level level, std::string_view message) const { return logs.count(level, kTarget, message); }
  bool logged(Level level, std::string_view message, std::size_t n = 1) {
    return until([&] { return count(level, message) >= n; });
  }
  // The same, counting the occurrences the repeat rule folded as well.
  std::uint64_t occurrences(Level level, std::string_view message) const {
    return logs.occurrences(level, kTarget, message);
  }
  bool occurred(Level level, std::string_view message, std::uint64_t n) {
    return until([&] { return occurrences(level, message) >= n; });
  }
  std::size_t sent(std::string_view method, std::string_view path) const {
    return farm.requests_for(method, path).size();
  }
  // The GETs the server has run: the store reads a watched key back after each invalidation.
  std::size_t reads() const {
    const std::string info = redis.command({"INFO", "commandstats"});
    const auto at = info.find("cmdstat_get:calls=");
    return at == std::string::npos ? 0 : std::stoul(info.substr(at + std::string_view("cmdstat_get:calls=").size()));
  }
  std::vector<std::string> notifications() const {
    std::vector<std::string> bodies;
    for (const auto& r : farm.requests_for("POST", kUpdated)) bodies.push_back(r.body);
    return bodies;
  }

  LogCapture logs;
  RedisServer redis;
  FakeHttpPeer farm;
  asio::io_context io{1};
  std::shared_ptr<vardel::testing::Outcome<SyncResult>> outcome;

 private:
  asio::cancellation_signal stop_;
  std::optional<vardel::testing::WatchedStore<ParameterStore>> started_;
};

}  // namespace

TEST(CloudSync, StalledSyncBecomesUnknownThenTheUnknownCycleRepeats) {
  Supervisor s;
  s.set("Syncing");
  s.start();
  ASSERT_TRUE(s.logged(Level::Warn, "cloud sync timeout occurred"));
  ASSERT_TRUE(s.logged(Level::Warn, "Sync status unknown, requesting from server"));
  ASSERT_TRUE(s.until([&] { return s.sent("GET", kStatus) == 1; }));
  // The next expiry writes Unknown again and reports it; the write brings the next status request.
  ASSERT_TRUE(s.until([&] { return s.notifications().size() >= 2 && s.sent("GET", kStatus) >= 3; }));
  EXPECT_THAT(s.notifications(), ::testing::Each(body("Unknown")));
  const auto first = s.farm.requests_for("POST", kUpdated).at(0);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(s.redis.command({"GET", "CLOUD_SYNC_STATUS"}), "$9\r\n\"Unknown\"\r\n");
  EXPECT_EQ(s.count(Level::Debug, "Notifying FM API: Unknown"), s.notifications().size());
}

// A service that leaves the status Unknown: the cycle goes on every period, its two lines are
// written once and then counted; another status ends the cycle and its lines are written again.
TEST(CloudSync, TheUnknownCycleLogsItsLinesOnceUntilAnotherStatusComes) {
  Supervisor s;
  s.set("Unknown");
  s.start();
  ASSERT_TRUE(s.until([&] { return s.notifications().size() >= 3 && s.sent("GET", kStatus) >= 4; }));
  EXPECT_EQ(s.count(Level::Warn, "cloud sync timeout occurred"), 1u);
  EXPECT_EQ(s.count(Level::Warn, "Sync status unknown, requesting from server"), 1u);
  s.set("Syncing");  // stalls: the next expiry turns it into Unknown again
  ASSERT_TRUE(s.logged(Level::Warn, "cloud sync timeout occurred", 2));
  ASSERT_TRUE(s.logged(Level::Warn, "Sync status unknown, requesting from server", 2));
}

TEST(CloudSync, SyncingRepeatedWithinThePeriodNeverExpires) {
  Supervisor s;
  s.set("Unknown");
  s.start({.period = 1500ms, .disarmed = 60s, .notify_limit = 5s});
  ASSERT_TRUE(s.until([&] { return s.sent("GET", kStatus) == 1; }));
  for (int i = 0; i < 8; ++i) {
    s.set("Syncing");
    vardel::testing::run_for(s.io, 500ms);
  }
  EXPECT_EQ(s.sent("GET", kStatus), 1u);
  EXPECT_EQ(s.count(Level::Warn, "cloud sync timeout occurred"), 0u);
  EXPECT_TRUE(s.notifications().empty());
}

TEST(CloudSync, SuccessDisarmsTheDeadlineOfSyncing) {
  Supervisor s;
  s.set("Syncing");
  // The disarmed watchdog runs out after a while here: its expiry is the sign that the earlier
  // Syncing deadline had its chance and did not fire.
  s.start({.period = kPeriod, .disarmed = 4 * kPeriod, .notify_limit = 5s});
  s.set("Success");
  ASSERT_TRUE(s.until([&] { return !s.notifications().empty(); }));
  EXPECT_EQ(s.notifications().at(0), body("Success"));
  EXPECT_EQ(s.count(Level::Warn, "Sync status unknown, requesting from server"), 0u);
  EXPECT_EQ(s.count(Level::Warn, "cloud sync timeout occurred"), 1u);
}

TEST(CloudSync, FailedRetriesTwiceThenRetriesAreExhaustedForGood) {
  Supervisor s;
  s.set("Failed");
  // Failed must come through before the Syncing deadline below runs out, on a loaded machine too.
  s.start({.period = 3s, .disarmed = 60s, .notify_limit = 5s});
  // Retry 1 at start; the expiry writes Failed back and reports it; the write-back brings retry 2.
  ASSERT_TRUE(s.logged(Level::Error, "Sync failed (2), triggering retry"));
  ASSERT_TRUE(s.logged(Level::Error, "Sync failed, max retries exceeded"));
  EXPECT_EQ(s.count(Level::Error, "Sync failed (1), triggering retry"), 1u);
  EXPECT_EQ(s.sent("GET", kSync), 2u);
  for (const auto& r : s.farm.requests_for("GET", kSync)) EXPECT_EQ(r.target, "/api/cloud/sync?force=false");
  EXPECT_EQ(s.notifications(), (std::vector<std::string>{body("Failed"), body("Failed")}));

  // A later Success, then Failed: no retry.
  const auto success_reads = s.reads();
  s.set("Success");
  ASSERT_TRUE(s.until([&] { return s.reads() > success_reads; }));
  s.set("Failed");
  ASSERT_TRUE(s.occurred(Level::Error, "Sync failed, max retries exceeded", 2));
  // Syncing, then an exhausted Failed: the Syncing deadline still runs out and Failed is reported.
  // The watch keeps only the newest value, so Failed is written only once the store has read
  // Syncing back: the supervisor takes Syncing from the watch before the store can have Failed,
  // which needs another round trip on this same thread.
  const auto reads = s.reads();
  s.set("Syncing");
  ASSERT_TRUE(s.until([&] { return s.reads() > reads; }));
  s.set("Failed");
  ASSERT_TRUE(s.occurred(Level::Error, "Sync failed, max retries exceeded", 3));
  ASSERT_EQ(s.occurrences(Level::Warn, "cloud sync timeout occurred"), 2u) << "the deadline ran out before Failed came";
  ASSERT_TRUE(s.until([&] { return s.notifications().size() == 3; }));
  EXPECT_EQ(s.notifications().back(), body("Failed"));
  EXPECT_EQ(s.sent("GET", kSync), 2u);
}

TEST(CloudSync, PartialSharesTheRetryCountWithFailed) {
  Supervisor s;
  s.set("Failed");
  s.start();
  ASSERT_TRUE(s.logged(Level::Error, "Sync failed (1), triggering retry"));
  s.set("Partial");
  ASSERT_TRUE(s.logged(Level::Error, "Sync failed (2), triggering retry"));
  s.set("Partial");
  ASSERT_TRUE(s.logged(Level::Error, "Sync failed, max retries exceeded"));
  EXPECT_EQ(s.sent("GET", kSync), 2u);
}

// The farm service is a peer: a request it fails is logged and the supervisor goes on, the failed
// notification too. Before, a failed notification ended the task, and farmmirror with it.
TEST(CloudSync, ServiceDownAtARetryAndAtTheNotificationIsLoggedAndTheTaskGoesOn) {
  Supervisor s;
  s.set("Failed");
  s.start({.period = kPeriod, .disarmed = 60s, .notify_limit = 5s}, "http://127.0.0.1:1");
  // The written-back Failed of each expiry counts as one more failure: the second retry, then the
  // end of the retries, come only after notifications that failed.
  ASSERT_TRUE(
      s.until([&] { return s.count(Level::Error, "Sync failed, max retries exceeded") >= 1 || s.outcome->finished; }));
  EXPECT_FALSE(s.outcome->finished);
  const auto lines = s.logs.lines_for(kTarget);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].second, "Sync failed (1), triggering retry");
  EXPECT_THAT(lines[1].second, ::testing::StartsWith("failed to trigger sync: RequestError: error sending request"));
  EXPECT_EQ(lines[2].second, "cloud sync timeout occurred");
  EXPECT_EQ(lines[3].second, "Notifying FM API: Failed");
  EXPECT_THAT(lines[4].second, ::testing::StartsWith("failed to notify sync status: RequestError: error sending "
                                                     "request for url "
                                                     "(http://127.0.0.1:1/api/cloud/sync-status/updated)"));
  EXPECT_EQ(lines[5].second, "Sync failed (2), triggering retry");
}

// A notification that the service fails in other ways: logged, and the next one is sent at the
// next expiry (the written-back Success disarms the watchdog, whose short deadline runs out again).
TEST(CloudSync, AFailedNotificationIsLoggedAndTheNextIsSent) {
  struct Case {
    const char* name;
    ScriptedReply failure;
    const char* logged;  // what the failure line says of it
  };
  const Case cases[] = {
      {"no answer within the limit", ScriptedReply::hang(), "operation timed out after 300 milliseconds"},
      {"connection dropped without an answer", ScriptedReply::drop(), "RequestError: "},
  };
  for (const Case& c : cases) {
    Supervisor s;
    s.farm.push_route("POST", std::string(kUpdated), c.failure);
    s.set("Success");
    s.start({.period = kPeriod, .disarmed = kPeriod, .notify_limit = 300ms});
    ASSERT_TRUE(s.until([&] { return s.sent("POST", kUpdated) >= 2 || s.outcome->finished; })) << c.name;
    EXPECT_FALSE(s.outcome->finished) << c.name;
    bool found = false;
    for (const auto& [level, message] : s.logs.lines_for(kTarget)) {
      if (message.starts_with("failed to notify sync status: ")) {
        found = true;
        EXPECT_THAT(message, ::testing::HasSubstr(c.logged)) << c.name;
      }
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(CloudSync, ErrorStatusToARetryIsNotLoggedAndTheWatchdogIsArmed) {
  Supervisor s;
  s.farm.route("GET", std::string(kSync), ScriptedReply::with(500, "boom"));
  s.set("Failed");
  s.start();
  ASSERT_TRUE(s.logged(Level::Warn, "cloud sync timeout occurred"));
  for (const auto& [level, message] : s.logs.lines_for(kTarget)) {
    EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("failed to trigger sync")));
  }
}

// A status written again from outside, with no expiry between, is handled again: Failed written
// twice brings the second retry (and a third time says the retries are exhausted); Unknown written
// again asks for the status again. Before, a delivery equal to the last status asked nothing.
TEST(CloudSync, AStatusWrittenAgainIsHandledAgain) {
  struct Case {
    const char* status;
    std::string_view path;                    // the request its delivery makes
    std::vector<std::size_t> requests_after;  // after the first, second and third write
    const char* third_line;                   // what the third delivery logs
  };
  const Case cases[] = {
      {"Failed", kSync, {1, 2, 2}, "Sync failed, max retries exceeded"},
      {"Unknown", kStatus, {1, 2, 3}, "Sync status unknown, requesting from server"},
  };
  for (const Case& c : cases) {
    Supervisor s;
    // No expiry during the test: its write-back would be handled in full either way.
    s.start({.period = 600s, .disarmed = 600s, .notify_limit = 5s});
    for (std::size_t i = 0; i < 3; ++i) {
      const auto reads = s.reads();
      s.set(c.status);
      // Read back by the store: one delivery, handled before the next write.
      ASSERT_TRUE(s.until([&] { return s.reads() > reads; })) << c.status << " write " << i + 1;
      ASSERT_TRUE(s.until([&] { return s.sent("GET", c.path) >= c.requests_after[i]; })) << c.status << " write " << i + 1;
      if (i == 1 && c.path == kSync) {
        ASSERT_TRUE(s.logged(Level::Error, "Sync failed (2), triggering retry"));
      }
    }
    ASSERT_TRUE(s.occurred(std::string_view(c.status) == "Failed" ? Level::Error : Level::Warn, c.third_line,
                           std::string_view(c.status) == "Failed" ? 1 : 3))
        << c.status;
    EXPECT_EQ(s.sent("GET", c.path), c.requests_after[2]) << c.status;
    EXPECT_EQ(s.count(Level::Warn, "cloud sync timeout occurred"), 0u) << c.status;
  }
}

TEST(CloudSync, TwoWritesDuringARequestOnlyTheSecondIsHandled) {
  Supervisor s;
  s.farm.route("GET", std::string(kSync), ScriptedReply::with(200, "{}"));
  s.farm.push_route("GET", std::string(kSync), [] {
    auto slow = ScriptedReply::with(200, "{}");
    slow.delay = 1s;
    return slow;
  }());
  s.set("Failed");
  // The disarmed watchdog's expiry is the sign that the second write was handled (it disarmed).
  s.start({.period = 20s, .disarmed = 3 * kPeriod, .notify_limit = 5s});
  ASSERT_TRUE(s.until([&] { return s.farm.requests().size() == 1; }));
  s.set("Unknown");
  s.set("Cancelled");
  ASSERT_TRUE(s.until([&] { return !s.notifications().empty(); }));
  EXPECT_EQ(s.notifications().at(0), body("Cancelled"));
  EXPECT_EQ(s.sent("GET", kStatus), 0u);
}

// labels: program eventrelay
// cost: 150
// shards: 3
// The built eventrelay (and, where statuses are flooded, farmmirror beside it) against a channel peer
// that floods one kind of event as fast as the relay takes it, with a farm service that answers at
// once, refuses every connection or never answers. Whatever the flood's speed, each kind of work it
// starts runs at the relay's pace: read from outside, the farm service's requests (or the refused
// connections the kernel counts), Redis's SET and GET counts, against the seconds the flood lasted.
// The bounds are generous for a paced relay and far below what an unpaced one does (hundreds to
// thousands a second); each row also shows that the work is still done.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventrelay/tests/relay_board.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace flood_pace_test {

using namespace vardel::testing;
using namespace std::chrono_literals;

namespace {

enum class Pattern { UnknownSyncing, FailedSuccess, ReSyncFlood, SelfNamingReSyncs, LocationFlood };
enum class Farm { Fast, Refused, Silent };

const char* name_of(Pattern p) {
  switch (p) {
    case Pattern::UnknownSyncing: return "UnknownSyncingInTurn";
    case Pattern::FailedSuccess: return "FailedSuccessInTurn";
    case Pattern::ReSyncFlood: return "ReSyncFlood";
    case Pattern::SelfNamingReSyncs: return "SelfNamingReSyncs";
    case Pattern::LocationFlood: return "LocationFloodOfManySerials";
  }
  return "?";
}
const char* name_of(Farm f) {
  switch (f) {
    case Farm::Fast: return "FastFarm";
    case Farm::Refused: return "RefusingFarm";
    case Farm::Silent: return "SilentFarm";
  }
  return "?";
}

long redis_calls(const RedisServer& redis, const std::string& command) {
  const std::string info = redis.command({"INFO", "commandstats"});
  const std::string key = "cmdstat_" + command + ":calls=";
  const auto at = info.find(key);
  return at == std::string::npos ? 0 : std::atol(info.c_str() + at + key.size());
}

// The connection attempts that failed in the network namespace of `pid` (the kernel's TCP counter
// AttemptFails): inside the sandbox, the connections refused on the farm service's port.
long tcp_attempt_fails(pid_t pid) {
  std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
  std::string header;
  std::string values;
  for (std::string line; std::getline(snmp, line);) {
    if (!line.starts_with("Tcp:")) continue;
    if (header.empty()) {
      header = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream names(header);
  std::istringstream numbers(values);
  std::string name;
  std::string number;
  while (names >> name && numbers >> number) {
    if (name == "AttemptFails") return std::atol(number.c_str());
  }
  return -1;
}

std::string status_frame(const char* status) {
  return event_frame("sync-status-message",
                     std::string(R"({"status":")") + status + R"(","status_date":"2026-03-01T08:05:09Z","errors":1})");
}

std::string location_data(const std::string& serial, std::size_t info_bytes) {
  return R"({"id":"1","serial":")" + serial +
         R"(","name":"n","type":1,"live":true,"fill":{"amount":1.5,"capacity":10,"unit":"kg"},)"
         R"("gps":{"latitude":51.5,"longitude":-0.1,"course":3,"speed":0.1},"timestamp":"t","info":")" +
         std::string(info_bytes, 'i') + R"("})";
}

// The relay's board with the farm service as the row wants it: on 7650 answering at once or never,
// or nothing on 7650 (each connection refused).
struct Board : LoggingBoard {
  FakeHttpPeer& cloud = box.http_peer(8080);
  std::unique_ptr<FakeChannelServer> channel = box.inside([] { return std::make_unique<FakeChannelServer>(); });
  FakeHttpPeer* farm = nullptr;

  explicit Board(Farm behaviour) {
    cloud.route("POST", "/broadcasting/auth", ScriptedReply::with(200, R"({"auth":"key:sig"})"));
    if (behaviour != Farm::Refused) {
      farm = &box.http_peer(7650);
      const ScriptedReply reply = behaviour == Farm::Fast ? ScriptedReply::with(200, "{}") : ScriptedReply::hang();
      farm->route("GET", "/api/cloud/sync", reply);
      farm->route("GET", "/api/cloud/sync-status", reply);
      farm->route("POST", "/api/cloud/sync-status/updated", reply);
    }
    redis.command({"SET", "CLOUD_API_URL", R"("http://127.0.0.1:8080")"});
    redis.command({"SET", "PUSHER_APP_URL", "\"" + channel->url() + "/app\""});
    redis.command({"SET", "PUSHER_APP_KEY", R"("key")"});
    redis.command({"SET", "CLOUD_AUTHORIZATION_TOKEN", R"("tok")"});
    redis.command({"SET", "CLOUD_USER_PROFILE_ID", R"("p")"});
    redis.command({"SET", "CLOUD_SUBSCRIPTION_ACTIVE", "true"});
    redis.command({"SET", "ASSET_SERIAL", R"("s")"});
  }
  std::size_t farm_requests(std::string_view method, std::string_view path) const {
    return farm != nullptr ? farm->requests_for(method, path).size() : 0;
  }
  std::size_t all_farm_requests() const { return farm != nullptr ? farm->requests().size() : 0; }
  std::string relay_log() const { return read_or_empty(logs / "tarn_pusher" / "main.log"); }
  std::string mirror_log() const { return read_or_empty(logs / "tarn_cloud_sync" / "main.log"); }
};

std::size_t lines_with(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class FloodPace : public ::testing::TestWithParam<std::tuple<Pattern, Farm>> {};

}  // namespace

TEST_P(FloodPace, EachKindOfWorkRunsAtItsPace) {
  const auto [pattern, behaviour] = GetParam();
  const bool statuses = pattern == Pattern::UnknownSyncing || pattern == Pattern::FailedSuccess;
  Board board(behaviour);
  auto relay = board.box.start(RelayBoard::program(), without_quarantine());
  ASSERT_TRUE(eventually([&] { return board.channel->received().size() >= 2; })) << relay->stderr_so_far();
  std::unique_ptr<RunningProcess> mirror;
  if (statuses) {
    mirror = board.box.start(built_program("farmmirror/farmmirror"));
    ASSERT_TRUE(eventually([&] { return board.mirror_log().find("Working directory") != std::string::npos; }))
        << mirror->stderr_so_far();
  }

  std::function<ServerFrame(std::uint64_t)> frame;
  switch (pattern) {
    case Pattern::UnknownSyncing:
      frame = [](std::uint64_t i) { return ServerFrame::text(status_frame(i % 2 == 0 ? "Unknown" : "Syncing")); };
      break;
    case Pattern::FailedSuccess:
      frame = [](std::uint64_t i) { return ServerFrame::text(status_frame(i % 2 == 0 ? "Failed" : "Success")); };
      break;
    case Pattern::ReSyncFlood:
      frame = [](std::uint64_t i) {
        return ServerFrame::text(event_frame("re-sync-message", R"({"triggered_by":"m)" + std::to_string(i) + R"("})"));
      };
      break;
    case Pattern::SelfNamingReSyncs:
      frame = [](std::uint64_t) { return ServerFrame::text(event_frame("re-sync-message", R"({"triggered_by":"s"})")); };
      break;
    case Pattern::LocationFlood:
      // 20,000 machines with 2 kB of info each, and now and then one record larger than the table.
      frame = [](std::uint64_t i) {
        if (i % 500 == 499) return ServerFrame::text(event_frame("location-message", location_data("big", 300 * 1024)));
        return ServerFrame::text(event_frame("location-message", location_data("m" + std::to_string(i % 20'000), 2048)));
      };
      break;
  }

  const long sets_before = redis_calls(board.redis, "set");
  const long reads_before = redis_calls(board.redis, "get") + redis_calls(board.redis, "mget");
  const std::size_t farm_before = board.all_farm_requests();
  const long refused_before = tcp_attempt_fails(relay->pid());
  const auto flood_start = std::chrono::steady_clock::now();
  board.channel->flood(frame);
  // Some events taken however loaded the machine, then a few seconds of flood.
  ASSERT_TRUE(eventually([&] { return board.channel->flooded() >= 200; }, 60s)) << board.relay_log();
  std::this_thread::sleep_for(3s);
  board.channel->stop_flood();
  const auto flood_end = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // what the flood set in motion lands
  const double seconds = std::chrono::duration<double>(flood_end - flood_start).count() + 1.0;
  const std::uint64_t events = board.channel->flooded();
  const long sets = redis_calls(board.redis, "set") - sets_before;
  const long reads = redis_calls(board.redis, "get") + redis_calls(board.redis, "mget") - reads_before;
  const long farm = behaviour == Farm::Refused ? tcp_attempt_fails(relay->pid()) - refused_before
                                               : static_cast<long>(board.all_farm_requests() - farm_before);
  std::cout << name_of(pattern) << "/" << name_of(behaviour) << ": " << events << " events in " << seconds << " s; "
            << sets << " SETs, " << reads << " GETs, " << farm
            << (behaviour == Farm::Refused ? " refused farm connections" : " farm requests") << "\n";

  // The paces: CLOUD_SYNC_STATUS once a second, ASSET_LOCATIONS twice, a farm sync every 5 s; what
  // farmmirror asks follows the statuses written. Generous: three times the paces and a few more.
  EXPECT_LE(sets, static_cast<long>(3 * seconds) + 5) << "Redis writes";
  EXPECT_LE(farm, static_cast<long>(seconds) + 5) << "farm requests";
  // Reads: none per event; farmmirror reads the status back after each write.
  EXPECT_LE(reads, static_cast<long>(events / 20) + sets + 10) << "Redis reads per event";

  // The work is still done.
  switch (pattern) {
    case Pattern::UnknownSyncing:
    case Pattern::FailedSuccess:
      board.channel->send(ServerFrame::text(status_frame("Success")));
      EXPECT_TRUE(eventually([&] {
        return board.redis.command({"GET", "CLOUD_SYNC_STATUS"}).find("Success") != std::string::npos;
      }));
      if (behaviour == Farm::Fast) {
        const char* path = pattern == Pattern::UnknownSyncing ? "/api/cloud/sync-status" : "/api/cloud/sync";
        EXPECT_GE(board.farm_requests("GET", path), 1u);
      }
      if (pattern == Pattern::FailedSuccess) {
        // Each Failed follows a Success, so none is a resend: the few held, the rest counted.
        const std::string log = board.relay_log();
        const std::size_t said = lines_with(log, "the oldest failure held is left out");
        std::cout << said << " lines on the failures left out\n";
        EXPECT_GE(said, 1u) << log.substr(0, 4000);
        EXPECT_LE(said, vardel::log::kRepeatTexts + 2) << log.substr(0, 4000);
      }
      EXPECT_GT(status_kib(mirror->pid(), "VmRSS"), 0) << mirror->stderr_so_far();
      break;
    case Pattern::ReSyncFlood:
      if (behaviour == Farm::Refused) {
        EXPECT_NE(board.relay_log().find("Unable to trigger farm sync"), std::string::npos) << board.relay_log();
      } else {
        EXPECT_GE(board.farm_requests("GET", "/api/cloud/sync"), 1u);
      }
      break;
    case Pattern::SelfNamingReSyncs:
      EXPECT_EQ(board.farm_requests("GET", "/api/cloud/sync"), 0u);
      if (behaviour == Farm::Fast) {
        board.channel->send_event("re-sync-message", "private-p", R"({"triggered_by":"other"})");
        EXPECT_TRUE(eventually([&] { return board.farm_requests("GET", "/api/cloud/sync") >= 1; }));
      }
      break;
    case Pattern::LocationFlood: {
      board.channel->send_event("location-message", "private-p", location_data("last", 10));
      EXPECT_TRUE(eventually([&] {
        return board.redis.command({"GET", "ASSET_LOCATIONS"}).find(R"(\"serial\":\"last\")") != std::string::npos;
      }));
      const std::string table = board.redis.command({"GET", "ASSET_LOCATIONS"});
      EXPECT_LE(table.size(), 300u * 1024) << "the table's bound";
      EXPECT_EQ(table.find(R"(\"serial\":\"big\")"), std::string::npos) << "the record larger than the table";
      const std::string log = board.relay_log();
      EXPECT_GE(lines_with(log, "Ignoring the location of"), 1u) << log.substr(0, 4000);
      EXPECT_LE(lines_with(log, "Ignoring the location of"), vardel::log::kRepeatTexts + 2) << log.substr(0, 4000);
      break;
    }
  }
  EXPECT_GT(status_kib(relay->pid(), "VmRSS"), 0) << relay->stderr_so_far();
  EXPECT_EQ(board.channel->connections().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    PatternsAndFarms, FloodPace,
    ::testing::Combine(::testing::Values(Pattern::UnknownSyncing, Pattern::FailedSuccess, Pattern::ReSyncFlood,
                                         Pattern::SelfNamingReSyncs, Pattern::LocationFlood),
                       ::testing::Values(Farm::Fast, Farm::Refused, Farm::Silent)),
    [](const ::testing::TestParamInfo<FloodPace::ParamType>& case_info) {
      return std::string(name_of(std::get<0>(case_info.param))) + "_" + name_of(std::get<1>(case_info.param));
    });

}  // namespace flood_pace_test

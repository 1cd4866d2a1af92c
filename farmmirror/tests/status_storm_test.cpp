// labels: program farmmirror
// cost: 60
//
// The built farmmirror in a Sandbox (redis-server on 6379, nothing on the farm service's port at
// first) taking CLOUD_SYNC_STATUS deliveries that each make it ask the farm service for something:
// Unknown (a status request) and Failed (a retry, then "max retries exceeded") in turn, one at a time
// and then as a flood. Every request fails while the service is down: the program says each failure
// once and counts its repeats, and it goes on serving once the service is back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "reloadable_log/repeat.hpp"

#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace status_storm_test {

namespace {

using namespace vardel::testing;
namespace fs = std::filesystem;

// The calls of one command so far, from INFO commandstats ("cmdstat_get:calls=12,...").
long calls_of(const RedisServer& redis, const std::string& command) {
  const std::string info = redis.command({"INFO", "commandstats"});
  const std::string tag = "cmdstat_" + command + ":calls=";
  const auto at = info.find(tag);
  return at == std::string::npos ? 0 : std::strtol(info.c_str() + at + tag.size(), nullptr, 10);
}

// The lines of `log` that hold `what`, each counted once (a count line quotes its texts).
std::size_t lines_with(const std::string& log, const std::string& what) {
  std::size_t n = 0;
  for (auto at = log.find(what); at != std::string::npos; ++n) {
    const auto end = log.find('\n', at);
    if (end == std::string::npos) break;
    at = log.find(what, end);
  }
  return n;
}

// Sets CLOUD_SYNC_STATUS `n` times, Unknown and Failed in turn, on one connection without waiting
// for the replies (as a flood of channel events would); returns the replies read.
std::size_t flood_statuses(Sandbox& box, int n) {
  return box.inside([n] {
    std::string request;
    for (int i = 0; i < n; ++i) {
      const std::string value = i % 2 == 0 ? R"("Unknown")" : R"("Failed")";
      request += fmt::format("*3\r\n$3\r\nSET\r\n$17\r\nCLOUD_SYNC_STATUS\r\n${}\r\n{}\r\n", value.size(), value);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6379);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::size_t replies = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n_sent = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n_sent <= 0) break;
        sent += static_cast<std::size_t>(n_sent);
      }
      char buffer[4096];
      while (replies < static_cast<std::size_t>(n)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) replies += buffer[i] == '\n';
      }
    }
    ::close(fd);
    return replies;
  });
}

std::size_t lines_of(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

TEST(FarmmirrorStatusStorm, FailuresOfADownServiceAreSaidOnceAndTheProgramGoesOn) {
  LoggingBoard board;
  const fs::path main_log = board.logs / "tarn_cloud_sync" / "main.log";
  auto mirror = board.box.start(built_program("farmmirror/farmmirror"));
  ASSERT_TRUE(eventually([&] { return read_or_empty(main_log).find("Working directory") != std::string::npos; }))
      << mirror->stderr_so_far();
  const std::size_t start_lines = lines_of(read_or_empty(main_log));

  // One delivery at a time: the program reads the key again after each change (its GET), and takes
  // the values in order. Unknown asks for the status, Failed for a sync (twice; then it says that
  // the retries are used up).
  constexpr int kDeliveries = 60;
  for (int i = 0; i < kDeliveries; ++i) {
    const long gets = calls_of(board.redis, "get");
    board.redis.command({"SET", "CLOUD_SYNC_STATUS", i % 2 == 0 ? R"("Unknown")" : R"("Failed")"});
    ASSERT_TRUE(eventually([&] { return calls_of(board.redis, "get") > gets; })) << "delivery " << i;
  }
  // A flood of both.
  ASSERT_EQ(flood_statuses(board.box, 50'000), 50'000u);
  ASSERT_TRUE(eventually([&] { return read_or_empty(main_log).find("failed to request status") != std::string::npos; }))
      << read_or_empty(main_log);

  // The service comes back: the next Unknown reaches it.
  FakeHttpPeer& farm = board.box.http_peer(7650);
  farm.route("GET", "/api/cloud/sync-status", ScriptedReply::with(200, "{}"));
  const auto requests = [&] { return farm.requests_for("GET", "/api/cloud/sync-status").size(); };
  ASSERT_TRUE(eventually([&] {
    if (requests() > 0) return true;
    board.redis.command({"SET", "CLOUD_SYNC_STATUS", R"("Failed")"});
    board.redis.command({"SET", "CLOUD_SYNC_STATUS", R"("Unknown")"});
    return false;
  })) << read_or_empty(main_log);
  EXPECT_GT(status_kib(mirror->pid(), "VmRSS"), 0) << mirror->stderr_so_far();

  const std::string log = read_or_empty(main_log);
  // A failure is said once while its kind lasts (its text quotes how long the connection took,
  // different each time): written, then counted, its count once its minute has ended.
  for (const char* line : {"failed to request status", "failed to trigger sync", "Sync failed, max retries exceeded"}) {
    EXPECT_LE(lines_with(log, line), 2u) << line << "\n" << log.substr(0, 8000);
  }
  // Lines of a few texts (the retry's number) or ended by another status (the request for an
  // unknown one): their first few texts as worded, then counted.
  for (const char* line : {"triggering retry", "Sync status unknown, requesting from server"}) {
    EXPECT_LE(lines_with(log, line), vardel::log::kRepeatTexts + 2) << line << "\n" << log.substr(0, 8000);
  }
  // Everything after start-up, its expiries and their notifications included: a few lines, not one
  // for each of the thousands of deliveries.
  EXPECT_LE(lines_of(log) - start_lines, 30u) << log.substr(0, 8000);
}

}  // namespace

}  // namespace status_storm_test

// labels: integration hostwarden_system
// The system routes on the service in this process: the statistics on this machine's real /proc and
// findmnt, a sampling period past a shortened cap, and the hostwarden client's container restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>

#include "api_client/base_system.hpp"
#include "hostwarden/system_routes.hpp"
#include "hostwarden/tests/in_process_service.hpp"
#include "testing/fake_commands.hpp"
#include "testing/process_runner.hpp"
#include "testing/run_async.hpp"

using namespace vardel::hostwarden;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using vardel::hostwarden::testing::InProcessService;
using namespace std::chrono_literals;

namespace {

// Gives back just curl's standard output, so a failed request shows up as text that misses the
// caller's expected pattern. The 30 s limit inside curl ends before the 60 s limit on the process.
std::string get(const InProcessService& service, const std::string& path) {
  auto result =
      vardel::testing::run_process("/usr/bin/curl", {.args = {"-s", "--max-time", "30", service.url(path)}}, 60s);
  return result.stdout_text;
}

}  // namespace

TEST(SystemRoutes, StatisticsOnTheRealProcAndFindmnt) {
  InProcessService service;
  Configuration configuration;
  configuration.ostrand_home = "/";
  install_config(configuration);
  service.start([](Service& s) { install_system_routes(s, {.max_cpu_sample = 200ms}); }, {}, configuration);
  std::string stats = get(service, "/api/stats");
  // MatchesRegex has to match the whole body, so this also pins the field order. Without
  // sample_cpu in the query the cpu field is null.
  EXPECT_THAT(stats,
              MatchesRegex("\\{\"uptime\":[0-9.e+]+,\"load_average\":\\[[0-9.,e+-]+\\],\"disk\":\\{\"mount_path\":"
                           "\"/[^\"]*\",\"used_bytes\":[0-9]+,\"total_bytes\":[0-9]+\\},\"memory\":\\{.*\\},"
                           "\"cpu\":null\\}"));
  // 60 s asked, the shortened cap waited: processor time is there.
  auto start = std::chrono::steady_clock::now();
  // If the cap were ignored, the 60 s sample would outlast curl's own 30 s limit, and both checks
  // below would fail.
  std::string sampled = get(service, "/api/stats?sample_cpu=60");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_THAT(sampled, HasSubstr("\"cpu\":{\"nice\":"));
  // INF reads as an infinite number, so the cap has to bring it down to a finite wait as well.
  std::string infinite = get(service, "/api/stats?sample_cpu=INF");
  EXPECT_THAT(infinite, HasSubstr("\"cpu\":{\"nice\":"));
}

TEST(SystemRoutes, TheHostwardenClientRestartsAContainer) {
  vardel::testing::FakeCommands fake;
  fake.add("docker", {});
  // The value is copied into a string because a later setenv may invalidate the pointer that
  // getenv returns.
  const std::string old_path = getenv("PATH");
  ::setenv("PATH", fake.path_env().c_str(), 1);
  InProcessService service;
  service.start();
  boost::asio::io_context io;
  auto client = vardel::api_client::HostwardenClient::make("http://127.0.0.1:" + std::to_string(service.port()));
  // PATH is put back right after this call and before the first ASSERT, since a failed ASSERT
  // leaves the test at once and would leak the fake PATH into later tests.
  auto answer = vardel::testing::run_async(io, client.restart_container("tunnel"), 30s);
  ::setenv("PATH", old_path.c_str(), 1);
  // The result has two layers: the outer one must hold a value before the inner one may be asked
  // for success or an error.
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().display();
  EXPECT_EQ((*answer)->status, 200);
  EXPECT_EQ((*answer)->body, "Restarting docker container: tunnel");
  EXPECT_EQ(fake.calls("docker"), (std::vector<std::vector<std::string>>{{"restart", "tunnel"}}));
}

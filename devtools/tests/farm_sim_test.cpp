// labels: program harness

// farm-sim as run.sh starts it: on port 7650, recording each request, answering what its control file
// says while it says something.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

namespace vardel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives one farm-sim in a sandbox with curl and checks both ends of each exchange: the status
// curl gets back and the line left in the record file. The control file does not exist at first,
// then holds 500, then text that is no status, then is removed, all under the same running
// process, so a change must take effect without a restart.
TEST(FarmSim, RecordsEachRequestAndAnswersWhatItsControlFileSays) {
  TempDir dir{"vardel-farm-sim"};
  Sandbox box;
  const fs::path record = dir / "requests.log";
  const fs::path control = dir / "status";
  auto sim = box.start(built_program("devtools/farm-sim/farm-sim"),
                       {.args = {"--record", record.string(), "--status-file", control.string()}});
  // Wait for the serving line first: a curl sent before the port listens would be refused.
  ASSERT_TRUE(sim->wait_for_output([](const std::string& out, const std::string&) {
    return out.find("serving the farm-management stand-in on port 7650") != std::string::npos;
  })) << sim->stderr_so_far();

  const std::string report = R"({"end_date":1772366500,"end_weight":2000.0,"start_date":1772366445,)"
                             R"("start_weight":12000.0,"total_weight":10000.0,"truckload_id":null})";
  // The body goes to /dev/null and -w prints the status, so the returned text is just the code,
  // such as "200".
  auto post = [&](const std::string& host) {
    return box
        .run("/usr/bin/curl", {.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                        "Content-Type: application/json", "--data", report,
                                        "http://" + host + ":7650/api/transactions/unload/log-detection"}})
        .stdout_text;
  };
  EXPECT_EQ(post("127.0.0.1"), "200");
  write_file(control, "500\n");
  // The IPv6 loopback, so the server must answer on both address families.
  EXPECT_EQ(post("[::1]"), "500");
  write_file(control, "not a status\n");  // read as absent
  EXPECT_EQ(post("127.0.0.1"), "200");
  fs::remove(control);
  const auto fields = box.run("/usr/bin/curl", {.args = {"-s", "http://localhost:7650/api/farm-management/fields"}});
  EXPECT_EQ(fields.stdout_text, "[]");

  const auto lines = lines_starting_with(read_file(record), "");
  // Three posts and one GET; an ASSERT, since the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u) << read_file(record);
  // MatchesRegex must match the whole line, hence the closing ".*" below; [0-9:]{8} takes a time
  // such as 12:00:45.
  const std::string stamp = R"(20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]{8}\.[0-9]{3}Z )";
  EXPECT_THAT(lines[0], MatchesRegex(stamp + "POST /api/transactions/unload/log-detection 200 .*"));
  EXPECT_THAT(lines[0], HasSubstr(report));
  EXPECT_THAT(lines[1], HasSubstr("log-detection 500 "));
  EXPECT_THAT(lines[2], HasSubstr("log-detection 200 "));
  EXPECT_THAT(lines[3], HasSubstr("GET /api/farm-management/fields 200"));
}

}  // namespace
}  // namespace vardel::testing

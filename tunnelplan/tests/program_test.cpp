// labels: program tunnelplan
// The built tunnelplan run unmodified in a Sandbox: redis-server on 6379, the fake local web service
// on its real port 2470, the fake cloud at the URL seeded in CLOUD_API_URL; `ostrand_home` on a temp
// folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

using namespace vardel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

fs::path program() { return built_program("tunnelplan/tunnelplan"); }

// Spelled out by hand instead of taken from to_json, so a change of layout in the program shows up
// as a difference. The name goes in unescaped and must need no JSON escaping.
std::string expected_file(const std::string& name, unsigned port) {
  return "{\n"
         "  \"serverAddr\": \"frp.vardel-cloud.com\",\n"
         "  \"serverPort\": 6666,\n"
         "  \"proxies\": [\n"
         "    {\n"
         "      \"name\": \"" +
         name +
         "\",\n"
         "      \"type\": \"tcp\",\n"
         "      \"localIP\": \"127.0.0.1\",\n"
         "      \"localPort\": 22,\n"
         "      \"remotePort\": " +
         std::to_string(port) +
         "\n"
         "    }\n"
         "  ]\n"
         "}";
}

// The surroundings of one program run. box is declared first because logs, web and cloud are
// initialised from it.
struct Board {
  Sandbox box;
  // The program's default log folder lies below this mount, which is where main_log() finds its
  // file.
  fs::path logs = box.mount_empty("/var/log/ostrand");
  FakeHttpPeer& web = box.http_peer(2470);
  FakeHttpPeer& cloud = box.http_peer(8080);
  TempDir home;

  // Sets up the peers but not Redis, so that a test can run the program without it or seed it
  // differently.
  Board() {
    cloud.route("GET", "/", ScriptedReply::with(200));
    // The extra member shows that fields the program does not know are ignored.
    cloud.route("POST", "/controller/frp/port", ScriptedReply::with(200, R"({"port":4242,"other":1})"));
    web.route("POST", "/api/containers/restart", ScriptedReply::with(200));
  }
  // The cloud address uses the port of the cloud peer above, and the two must change together.
  // serial_json is stored as given, so the caller includes the JSON quotes.
  RedisServer& seeded_redis(const std::string& serial_json = R"("42")") {
    RedisServer& redis = box.start_redis();
    redis.command({"SET", "CLOUD_API_URL", R"("http://127.0.0.1:8080")"});
    redis.command({"SET", "ASSET_SERIAL", serial_json});
    return redis;
  }
  // Overrides only the home folder. Tests that need other variables call box.run themselves.
  ProcessResult run() { return box.run(program(), {.env = {{"ostrand_home", home.path().string()}}}); }
  fs::path file() const { return home / "frp" / "frpc.json"; }
  std::string main_log() const { return read_file(logs / "tarn_frp" / "main.log"); }
};

}  // namespace

TEST(TunnelplanProgram, WritesTheExactFileAndRestartsTheTunnelClient) {
  Board board;
  board.seeded_redis();
  auto result = board.run();
  // A failed check prints the program's error output, often the only clue to what happened in the
  // child process.
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(read_file(board.file()), expected_file("42_SSH", 4242));
  EXPECT_EQ(file_mode(board.file()), 0644u);
  const auto restart = board.web.requests_for("POST", "/api/containers/restart");
  ASSERT_EQ(restart.size(), 1u);
  // The body is the bare container name, not JSON.
  EXPECT_EQ(restart[0].body, "vardel-frpc-1");
  const auto port = board.cloud.requests_for("POST", "/controller/frp/port");
  ASSERT_EQ(port.size(), 1u);
  // The unset first field of the packet is sent as an explicit null, not left out.
  EXPECT_EQ(port[0].body, R"({"port":null,"protocol":"SSH"})");
  const std::string log = board.main_log();
  // The line break in each expected text pins the end of the message, so "42" would not match a
  // longer serial.
  EXPECT_THAT(log, HasSubstr("Tarny FRP service 2026.3.1\n"));
  EXPECT_THAT(log, HasSubstr("Assigned serial number: 42\n"));
  EXPECT_THAT(log, HasSubstr("Acquired FRP port for SSH: 4242\n"));
  EXPECT_THAT(log, HasSubstr("Saved FRPC configuration to: \"" + board.file().string() + "\"\n"));
  EXPECT_THAT(log, HasSubstr("FRP container restarted\n"));
}

TEST(TunnelplanProgram, ASerialOfBlanksAndALongerFileReplacedWhole) {
  Board board;
  // Blanks are not the empty text, so the run goes on at once and the name keeps them.
  board.seeded_redis(R"("   ")");
  fs::create_directories(board.home / "frp");
  // Longer than the new document, so a write over the old content without cutting it would leave a
  // tail of x.
  write_file(board.file(), std::string(4096, 'x'));
  auto result = board.run();
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(read_file(board.file()), expected_file("   _SSH", 4242));
  // No temporary file may remain beside the finished one.
  for (const auto& e : fs::directory_iterator(board.home / "frp")) EXPECT_EQ(e.path().filename(), "frpc.json");
}

TEST(TunnelplanProgram, AnErrorStatusOfThePingIsOnlineAndARestartAnswered500EndsWith0) {
  Board board;
  board.seeded_redis();
  // A 503 is still an answer, so the ping loop ends on its first round.
  board.cloud.route("GET", "/", ScriptedReply::with(503));
  // A 500 counts as an answer too: the log reports the restart as done and the status stays 0.
  board.web.route("POST", "/api/containers/restart", ScriptedReply::with(500));
  auto result = board.run();
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_THAT(board.main_log(), HasSubstr("Cloud server is online. Proceeding with FRP port requests.\n"));
  EXPECT_THAT(board.main_log(), HasSubstr("FRP container restarted\n"));
  EXPECT_TRUE(fs::exists(board.file()));
}

// The save has to create a folder below a plain file, which fails. That error ends the steps
// before the restart request, so the web peer sees nothing.
TEST(TunnelplanProgram, AHomeThatIsAFileEndsWith1WithoutARestart) {
  Board board;
  board.seeded_redis();
  const fs::path home_file = board.home / "home-file";
  write_file(home_file, "not a folder");
  auto result = board.box.run(program(), {.env = {{"ostrand_home", home_file.string()}}});
  EXPECT_EQ(result.exit_status, 1);
  // Standard error gets the debug form with a parenthesis, the log the display form with a colon.
  EXPECT_THAT(last_line(result.stderr_text), ::testing::StartsWith("Error: IoError("));
  EXPECT_THAT(board.main_log(), HasSubstr("IoError: "));
  EXPECT_TRUE(board.web.requests().empty());
}

// Each block has its own Board, so nothing seeded in one start reaches the next.
TEST(TunnelplanProgram, StartFailures) {
  {
    Board board;  // no redis
    auto result = board.run();
    // An unreachable Redis at the start gives 101, apart from the 1 of the errors in the blocks
    // below.
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_THAT(result.stderr_text,
                HasSubstr("Unable to initialize connection with Redis... is the container running?"));
  }
  {
    Board board;
    // The same NoneValue that makes the steps wait for a serial ends the program when the cloud
    // address is what is missing.
    board.box.start_redis().command({"SET", "ASSET_SERIAL", R"("42")"});  // CLOUD_API_URL absent
    auto result = board.run();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(last_line(result.stderr_text), "Error: ParameterStoreError(NoneValue)");
  }
  {
    Board board;
    board.seeded_redis();
    // The field is a bool, and "yes" is not accepted as one. The home folder is left at its
    // default here, since the program stops at its configuration.
    auto result = board.box.run(program(), {.env = {{"service_log_mode", "yes"}}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(last_line(result.stderr_text), ::testing::StartsWith("Error: ConfigurationError("));
  }
}

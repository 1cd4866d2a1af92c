// labels: program harness

// cloud-sim as run.sh starts it (port 7660, the pair run.sh makes with openssl), met by the programs
// that call the cloud: tlsforge installs the pair it issues and, started again with that pair, is
// told that nothing is newer; tunnelplan gets its tunnel port and finishes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace cloud_sim_test {
namespace {

using namespace vardel::testing;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Construction prepares the certificate pair, the web route and the Redis keys but does not start
// cloud-sim, so a test can change the files first. Members are initialised in the order declared:
// the paths need the folder, and the mounts need the sandbox.
struct CloudBoard {
  TempDir dir{"vardel-cloud-sim"};
  Sandbox box;  // after the folder: its processes end before the folder goes
  fs::path certs = dir / "certs";
  fs::path record = dir / "requests.log";
  // The tests read what the programs wrote at these three places through the returned paths.
  fs::path lib = box.mount_empty("/var/lib/ostrand");
  fs::path logs = box.mount_empty("/var/log/ostrand");
  fs::path home = box.mount_empty("/home/rock");
  FakeHttpPeer& web = box.http_peer(2470);  // the local web service, for the container restarts
  std::unique_ptr<RunningProcess> sim;

  CloudBoard() {
    fs::create_directories(certs);
    // As run.sh makes the pair.
    const auto made = run_process(
        "/usr/bin/openssl",
        {.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "365",
                  "-subj", "/CN=vardel-dev.local", "-addext", "subjectAltName=DNS:vardel-dev.local,DNS:localhost",
                  "-keyout", (certs / "privkey.pem").string(), "-out", (certs / "bundle.cert").string()}});
    // A constructor cannot use ASSERT_*, which returns from the function, so a failure here is
    // recorded and the setup goes on.
    EXPECT_EQ(made.exit_status, 0) << made.stderr_text;
    web.route("POST", "/api/containers/restart", ScriptedReply::with(200));
    RedisServer& redis = box.start_redis();
    // The raw strings keep the inner double quotes, so the stored values are JSON strings. The
    // address is cloud-sim's port.
    redis.command({"SET", "CLOUD_API_URL", R"("http://127.0.0.1:7660")"});
    redis.command({"SET", "ASSET_SERIAL", R"("DEV-0001")"});
  }
  void start_sim() {
    sim = box.start(built_program("devtools/cloud-sim/cloud-sim"),
                    {.args = {"--certs", certs.string(), "--record", record.string()}});
    // Waiting for this output keeps a client from calling before the port is served. A failed
    // ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(sim->wait_for_output([](const std::string& out, const std::string&) {
      return out.find("serving the cloud API stand-in on port 7660") != std::string::npos;
    })) << sim->stderr_so_far();
  }
  std::string log_of(const std::string& folder) const { return read_or_empty(logs / folder / "main.log"); }
};

TEST(CloudSim, IssuesItsPairToTlsforgeAndNothingNewerOnceInstalled) {
  CloudBoard board;
  board.start_sim();
  const fs::path installed = board.lib / "certs";
  {
    // The block drops the first run's handle before the second run starts.
    auto tlsforge = board.box.start(built_program("tlsforge/tlsforge"));
    ASSERT_TRUE(eventually([&] { return board.log_of("tarn_tlsforge").find("Nginx container restarted.") !=
                                        std::string::npos; },
                           60s))
        << board.log_of("tarn_tlsforge") << tlsforge->stderr_so_far();
  }
  // The installed names differ from the issued ones, but the contents must be identical.
  EXPECT_EQ(read_file(installed / "bundle.crt"), read_file(board.certs / "bundle.cert"));
  EXPECT_EQ(read_file(installed / "private.key"), read_file(board.certs / "privkey.pem"));

  // Started again, it asks with the installed pair's expiry and is told that nothing is newer.
  auto again = board.box.start(built_program("tlsforge/tlsforge"));
  // This waits for another text than the first run did, since the log may still hold that run's
  // lines.
  ASSERT_TRUE(eventually([&] { return board.log_of("tarn_tlsforge").find("Cloud has no newer certificate.") !=
                                      std::string::npos; },
                         60s))
      << board.log_of("tarn_tlsforge");
  EXPECT_THAT(board.log_of("tarn_tlsforge"), Not(HasSubstr(" ERROR ")));
  const std::string requests = read_file(board.record);
  EXPECT_THAT(requests, HasSubstr("GET /controller/certs/korvalin 200 (certificate pair expiring at "));
  // The expiry depends on when openssl made the pair, so the text before it and the text after it
  // are checked separately.
  EXPECT_THAT(requests, HasSubstr("GET /controller/certs/korvalin?cert_expiry="));
  EXPECT_THAT(requests, HasSubstr(" 204 (the caller's certificate is as recent)"));
}

TEST(CloudSim, AssignsTunnelplanItsPortAndTunnelplanFinishes) {
  CloudBoard board;
  board.start_sim();
  auto tunnelplan = board.box.start(built_program("tunnelplan/tunnelplan"));
  // Unlike tlsforge, which is followed through its log, tunnelplan is expected to exit by itself.
  // The timeout is checked first, because an exit status means little for a run that did not end.
  const auto result = tunnelplan->wait(60s);
  ASSERT_FALSE(result.timed_out) << board.log_of("tarn_frp");
  EXPECT_EQ(result.exit_status, 0) << board.log_of("tarn_frp") << result.stderr_text;
  const std::string config = read_file(board.home / "frp/frpc.json");
  // The tunnel's name is built from the serial put in Redis: DEV-0001 gives DEV-0001_SSH.
  EXPECT_THAT(config, HasSubstr(R"("name": "DEV-0001_SSH")"));
  EXPECT_THAT(config, HasSubstr(R"("remotePort": 10022)"));
  EXPECT_THAT(board.log_of("tarn_frp"), Not(HasSubstr(" WARN ")));
}

TEST(CloudSim, WithoutAPairTheCertificateRouteIsNotFoundAndItsControlFileRules) {
  CloudBoard board;
  // The certificate stays in place, so this shows that half a pair counts as none.
  fs::remove(board.certs / "privkey.pem");
  const fs::path control = board.dir / "status";
  // Started here because start_sim() passes no control file. The file does not exist yet, so the
  // first requests get the routes' own answers.
  board.sim = board.box.start(built_program("devtools/cloud-sim/cloud-sim"),
                              {.args = {"--certs", board.certs.string(), "--record", board.record.string(),
                                        "--status-file", control.string()}});
  ASSERT_TRUE(board.sim->wait_for_output([](const std::string& out, const std::string&) {
    return out.find("serving the cloud API stand-in") != std::string::npos;
  }));
  // The body is thrown away and curl prints just the status code, so the result can be compared as
  // text.
  const auto status_of = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-s", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return board.box.run("/usr/bin/curl", {.args = argv}).stdout_text;
  };
  EXPECT_EQ(status_of({"http://127.0.0.1:7660/controller/certs/korvalin"}), "404");
  // Asked over IPv6 loopback, while the other requests use IPv4, so both must be served.
  EXPECT_EQ(status_of({"http://[::1]:7660/"}), "200");
  EXPECT_EQ(status_of({"-X", "POST", "http://127.0.0.1:7660/no/such/route"}), "404");
  // The same POST gives 500 while the file exists and 200 once it is gone, with no restart
  // between, so the file must take effect on a running service.
  write_file(control, "500\n");
  EXPECT_EQ(status_of({"-X", "POST", "http://127.0.0.1:7660/controller/frp/port"}), "500");
  fs::remove(control);
  EXPECT_EQ(status_of({"-X", "POST", "http://127.0.0.1:7660/controller/frp/port"}), "200");
}

}  // namespace
}  // namespace cloud_sim_test

// labels: program tlsforge
// The renewal mode of the built tlsforge in a Sandbox: redis-server on 6379, the fake local web
// service on its real port 2470, the fake cloud (HTTPS, test CA trusted inside) at the URL seeded in
// CLOUD_API_URL, and an empty folder over /var/lib/ostrand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_certificate.hpp"
#include "tlsforge/tests/gzip_tar.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace renewal_program_test {

using namespace vardel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

fs::path program() { return built_program("tlsforge/tlsforge"); }

struct Board {
  Sandbox box;
  TempDir dir;
  TestCertificates tls = make_test_certificates(dir.path());
  fs::path lib = box.mount_empty("/var/lib/ostrand");
  fs::path logs = box.mount_empty("/var/log/ostrand");
  FakeHttpPeer& web = box.http_peer(2470);
  FakeHttpPeer& cloud = box.http_peer(8443, tls);

  Board() { box.trust(tls); }
  RedisServer& seeded_redis() {
    RedisServer& redis = box.start_redis();
    redis.command({"SET", "CLOUD_API_URL", R"("https://localhost:8443")"});
    return redis;
  }
  std::string main_log() const { return read_file(logs / "tarn_tlsforge" / "main.log"); }
};

}  // namespace

TEST(TlsforgeRenewal, ABundleAtStartIsWrittenAndTheWebServerRestarted) {
  Board board;
  board.seeded_redis();
  const auto pair = make_certificate({"cart.example"}, 1'900'000'000);
  board.cloud.push_route(
      "GET", "/controller/certs/korvalin",
      ScriptedReply::with(
          200, vardel::tlsforge::test::make_gzip_tar({{"privkey.pem", pair.key_pem}, {"bundle.cert", pair.cert_pem}})));
  board.web.route("POST", "/api/containers/restart", ScriptedReply::with(200));
  auto child = board.box.start(program(), {.env = {{"cloud_token", "secret"}}});
  ASSERT_TRUE(board.web.wait_for_requests(1, 20s)) << child->stderr_so_far();
  const auto restart = board.web.requests_for("POST", "/api/containers/restart");
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0].body, "vardel-nginx-1");
  const fs::path certs = board.lib / "certs";
  EXPECT_EQ(read_file(certs / "bundle.crt"), pair.cert_pem);
  EXPECT_EQ(read_file(certs / "private.key"), pair.key_pem);
  EXPECT_EQ(file_mode(certs / "private.key"), 0600u);
  EXPECT_EQ(file_mode(certs / "bundle.crt"), 0644u);
  const auto request = board.cloud.requests_for("GET", "/controller/certs/korvalin").at(0);
  EXPECT_EQ(request.target, "/controller/certs/korvalin");
  EXPECT_EQ(request.header("Authorization"), "Bearer secret");
  // The program's log reaches its file through a writer of its own: the line may follow the request.
  const std::string renewed = "Certificates renewed and written to '/var/lib/ostrand/certs'.\n";
  EXPECT_TRUE(eventually([&] { return board.main_log().find(renewed) != std::string::npos; }));
  const std::string log = board.main_log();
  EXPECT_THAT(log, HasSubstr("Tarny tlsforge 2026.3.1\n"));
  EXPECT_THAT(log, HasSubstr("Working directory: "));
  EXPECT_THAT(log, HasSubstr("No valid cert at '/var/lib/ostrand/certs/bundle.crt'; will request one from cloud.\n"));
  EXPECT_THAT(log, HasSubstr(renewed));
}

// A certificate whose key a cut left empty or short, or beside another pair's key, is no pair: the
// cloud is asked as if nothing were installed (no expiry), and its pair replaces both files.
TEST(TlsforgeRenewal, AnInstalledCertificateWithoutItsKeyIsRenewedAsAMissingOne) {
  const auto installed = make_certificate({"cart.example"}, 1'950'000'000);
  const auto other = make_certificate({"cart.example"}, 1'800'000'000);
  const struct {
    const char* what;
    std::string key;
  } cases[] = {
      {"an empty key", ""},
      {"a cut key", installed.key_pem.substr(0, installed.key_pem.size() / 2)},
      {"the key of the pair before", other.key_pem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    board.seeded_redis();
    const fs::path certs = board.lib / "certs";
    fs::create_directories(certs);
    write_file(certs / "bundle.crt", installed.cert_pem);
    write_file(certs / "private.key", c.key);
    const auto pair = make_certificate({"cart.example"}, 1'900'000'000);
    board.cloud.push_route(
        "GET", "/controller/certs/korvalin",
        ScriptedReply::with(200, vardel::tlsforge::test::make_gzip_tar(
                                     {{"privkey.pem", pair.key_pem}, {"bundle.cert", pair.cert_pem}})));
    board.web.route("POST", "/api/containers/restart", ScriptedReply::with(200));
    auto child = board.box.start(program(), {.env = {{"cloud_token", "secret"}}});
    ASSERT_TRUE(board.web.wait_for_requests(1, 60s)) << child->stderr_so_far();
    EXPECT_EQ(board.cloud.requests_for("GET", "/controller/certs/korvalin").at(0).target, "/controller/certs/korvalin");
    EXPECT_EQ(read_file(certs / "bundle.crt"), pair.cert_pem);
    EXPECT_EQ(read_file(certs / "private.key"), pair.key_pem);
    EXPECT_TRUE(eventually([&] {
      return board.main_log().find("The key beside the cert at '/var/lib/ostrand/certs/bundle.crt' is unusable (") !=
             std::string::npos;
    })) << board.main_log();
  }
}

// A cut between writing the pair's temporaries and renaming them leaves "<name>.tmp" beside the
// pair (the key's holds a private key): the next start removes them, whether or not it renews, and
// leaves other files alone.
TEST(TlsforgeRenewal, ThePairsTemporariesACutLeftAreRemovedAtStart) {
  Board board;
  board.seeded_redis();
  const fs::path certs = board.lib / "certs";
  fs::create_directories(certs);
  const auto half = make_certificate({"cart.example"}, 1'900'000'000);
  write_file(certs / "private.key.tmp", half.key_pem);
  write_file(certs / "bundle.crt.tmp", half.cert_pem.substr(0, 40));
  write_file(certs / "notes.tmp", "someone else's\n");
  // The cloud answers nothing usable: no pair is written, so only the start can have removed them.
  board.cloud.push_route("GET", "/controller/certs/korvalin", ScriptedReply::with(500));
  auto child = board.box.start(program(), {.env = {{"cloud_token", "secret"}}});
  EXPECT_TRUE(eventually([&] { return !fs::exists(certs / "private.key.tmp") && !fs::exists(certs / "bundle.crt.tmp"); },
                         30s))
      << child->stderr_so_far();
  EXPECT_TRUE(fs::exists(certs / "notes.tmp"));
  EXPECT_FALSE(fs::exists(certs / "private.key"));
}

// An encrypted key in the delivered pair is a failed request like any bad bundle: the passphrase is
// never asked for, not even from standard input, which here holds the right one (no terminal: a
// prompting OpenSSL would read it there and install the pair).
TEST(TlsforgeRenewal, AnEncryptedKeyIsRefusedWithoutReadingAPassphrase) {
  const auto pair = make_certificate({"cart.example"}, 1'900'000'000);
  const std::string passphrase = "secret";
  struct Case {
    std::string form;
    std::vector<std::string> openssl_args;
    std::string pem_marker;
  };
  const std::vector<Case> cases = {
      {"PKCS#8",
       {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:" + passphrase},
       "BEGIN ENCRYPTED PRIVATE KEY"},
      {"traditional", {"ec", "-aes256", "-passout", "pass:" + passphrase}, "Proc-Type: 4,ENCRYPTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto encrypted = run_process("/usr/bin/openssl", {.args = c.openssl_args, .stdin_text = pair.key_pem});
    ASSERT_EQ(encrypted.exit_status, 0) << encrypted.stderr_text;
    ASSERT_THAT(encrypted.stdout_text, HasSubstr(c.pem_marker));

    Board board;
    board.seeded_redis();
    board.cloud.route(
        "GET", "/controller/certs/korvalin",
        ScriptedReply::with(200, vardel::tlsforge::test::make_gzip_tar(
                                     {{"privkey.pem", encrypted.stdout_text}, {"bundle.cert", pair.cert_pem}})));
    board.web.route("POST", "/api/containers/restart", ScriptedReply::with(200));
    std::string answers;
    for (int i = 0; i < 8; ++i) answers += passphrase + "\n";
    auto child = board.box.start(program(), {.env = {{"cloud_token", "secret"}}, .stdin_text = answers});
    const fs::path log = board.logs / "tarn_tlsforge" / "main.log";
    ASSERT_TRUE(eventually([&] {
      return read_or_empty(log).find("Certificate request failed: ") != std::string::npos;
    })) << child->stderr_so_far();
    EXPECT_THAT(board.main_log(), HasSubstr("the private key is not a PEM private key"));
    EXPECT_FALSE(fs::exists(board.lib / "certs" / "private.key"));
    EXPECT_FALSE(fs::exists(board.lib / "certs" / "bundle.crt"));
    EXPECT_TRUE(board.web.requests_for("POST", "/api/containers/restart").empty());
  }
}

TEST(TlsforgeRenewal, StartFailures) {
  {
    Board board;  // no redis
    auto result = board.box.run(program());
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_THAT(result.stderr_text,
                HasSubstr("Unable to initialize connection with Redis... is the container running?"));
  }
  {
    Board board;
    board.box.start_redis();  // CLOUD_API_URL absent
    auto result = board.box.run(program());
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(last_line(result.stderr_text), "Error: ParameterStoreError(NoneValue)");
    EXPECT_THAT(board.main_log(), HasSubstr("ParameterStoreError: NoneValue: Expected a value, found Option::None"));
  }
  {
    Board board;
    board.seeded_redis();
    auto result = board.box.run(program(), {.env = {{"service_log_mode", "2"}}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(last_line(result.stderr_text), StartsWith("Error: ConfigurationError("));
  }
}

}  // namespace renewal_program_test

// labels: integration tlsforge
// renew_certs with shortened pauses against a fake HTTPS cloud (test CA; the answer a gzip tar made
// with libarchive) and a fake local web service, writing into a temp folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/program_output.hpp"
#include "testing/run_async.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_certificate.hpp"
#include "tlsforge/certs.hpp"
#include "tlsforge/tests/gzip_tar.hpp"

using namespace vardel;
using namespace vardel::tlsforge;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vardel::testing::FakeHttpPeer;
using vardel::testing::ScriptedReply;

namespace {

// Requests are looked up by this path without the query, which shows only in a request's target.
constexpr const char* kCertsPath = "/controller/certs/korvalin";
constexpr const char* kRestartPath = "/api/containers/restart";

// The archive's member names differ from the installed ones: privkey.pem becomes private.key, and
// bundle.cert becomes bundle.crt.
std::string bundle_of(const vardel::testing::CertificatePair& pair) {
  return test::make_gzip_tar({{"privkey.pem", pair.key_pem}, {"bundle.cert", pair.cert_pem}});
}

// Runs renew_certs on an io_context that the test itself drives, between a cloud peer with TLS and
// a plain web peer. Members are built in order: tls_ writes into dir_, and cloud_ needs tls_.
class Renewal : public ::testing::Test {
 protected:
  vardel::testing::TempDir dir_;
  vardel::testing::TestCertificates tls_ = vardel::testing::make_test_certificates(dir_.path());
  FakeHttpPeer cloud_{tls_};
  FakeHttpPeer web_;
  vardel::testing::LogCapture logs_;
  boost::asio::io_context io_{1};
  boost::asio::cancellation_signal stop_;
  // Only a path at first. Tests that want an installed pair create the folder; the others begin
  // with nothing there.
  fs::path certs_ = dir_ / "certs";

  // Cancels the renewal and runs io_ on while the peers and the log capture still exist, since
  // members are destroyed only after TearDown.
  void TearDown() override {
    stop_.emit(boost::asio::cancellation_type::all);
    vardel::testing::settle(io_);
  }

  // Only spawns the renewal; it makes progress while until drives io_. restart_stall limits how
  // long a restart request may go unanswered.
  void start(std::string token = "tok", std::chrono::milliseconds restart_stall = 30s) {
    auto config = Configuration::load_from({});
    ASSERT_TRUE(config);
    config->cloud_token = std::move(token);
    config->cert_folder = certs_;
    api_client::CloudClient cloud(cloud_.url(), {.test_ca_file = tls_.ca_file});
    api_client::HostwardenClient web(web_.url(), {.stall_timeout = restart_stall});
    // A failure is retried after 200 ms and a finished check repeated after 600 ms, which is why
    // the log lines expected below say "0s" and "0h".
    vardel::testing::spawn(io_, renew_certs(*config, cloud, web, {.retry = 200ms, .recheck = 600ms}), stop_.slot());
  }

  // The 15 s are an upper limit, wide enough for many pauses of 200 or 600 ms, and not a fixed
  // wait.
  bool until(const std::function<bool()>& done) { return vardel::testing::run_until(io_, done, 15s); }
  std::size_t cert_requests() const { return cloud_.requests_for("GET", kCertsPath).size(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests_for("GET", kCertsPath)) out.push_back(r.target);
    return out;
  }
  // Matches the start of a message, so a test can leave out an error's variable tail.
  bool logged(log::Level level, std::string_view prefix) const {
    for (const auto& e : logs_.events_for(kCertsTarget)) {
      if (e.level == level && e.message.starts_with(prefix)) return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(Renewal, NothingNewerThenTheNextCheckAfterTheRecheckPause) {
  cloud_.route("GET", kCertsPath, ScriptedReply::with(204));
  start();
  // A second request shows that the 204 ended the first pass and the recheck pause ran out.
  ASSERT_TRUE(until([&] { return cert_requests() >= 2; }));
  EXPECT_TRUE(logged(log::Level::Warn, "No valid cert at '" + (certs_ / "bundle.crt").string() + "'"));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kCertsTarget, "Cloud has no newer certificate. Rechecking in 0h."));
  EXPECT_EQ(targets().at(0), kCertsPath);  // no readable bundle.crt: no query
  const auto request = cloud_.requests_for("GET", kCertsPath).at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("Accept"), "application/gzip");
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(Renewal, ABundleIsCheckedWrittenWithItsModesAndTheWebServerRestarted) {
  const auto pair = vardel::testing::make_certificate({"cart.example"}, 1'900'000'000);
  // The pushed reply is used once, for the first request; the 204 routed below answers the later
  // ones.
  cloud_.push_route("GET", kCertsPath, ScriptedReply::with(200, bundle_of(pair)));
  cloud_.route("GET", kCertsPath, ScriptedReply::with(204));
  web_.route("POST", kRestartPath, ScriptedReply::with(200));
  start();
  // The next request goes out only after the write and the restart, so the files and the web peer
  // can be checked without a further wait.
  ASSERT_TRUE(until([&] { return cert_requests() >= 2; }));
  EXPECT_EQ(vardel::testing::read_file(certs_ / "private.key"), pair.key_pem);
  EXPECT_EQ(vardel::testing::read_file(certs_ / "bundle.crt"), pair.cert_pem);
  EXPECT_EQ(vardel::testing::file_mode(certs_ / "private.key"), 0600u);
  EXPECT_EQ(vardel::testing::file_mode(certs_ / "bundle.crt"), 0644u);
  ASSERT_EQ(web_.requests_for("POST", kRestartPath).size(), 1u);
  EXPECT_EQ(web_.requests_for("POST", kRestartPath).at(0).body, "vardel-nginx-1");
  EXPECT_TRUE(logs_.contains(log::Level::Info, kCertsTarget, "Nginx container restarted."));
  // The next pass reads the new file's expiry.
  EXPECT_EQ(targets().at(1), std::string(kCertsPath) + "?cert_expiry=1900000000");
  // Without this, the loop below would pass on an empty folder.
  EXPECT_TRUE(fs::is_empty(certs_) == false);
  for (const auto& e : fs::directory_iterator(certs_)) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST_F(Renewal, TheExpiryQueryFollowsTheFileAndAnEmptyTokenStillSendsBearer) {
  fs::create_directories(certs_);
  // Five seconds before the Unix epoch: the minus sign must survive into both the query and the
  // log line.
  const auto installed = vardel::testing::make_certificate({"a.example"}, -5);
  vardel::testing::write_file(certs_ / "bundle.crt", installed.cert_pem);
  // The matching key is needed too: a certificate without a usable key is treated as missing, and
  // no expiry would be sent.
  vardel::testing::write_file(certs_ / "private.key", installed.key_pem);
  cloud_.route("GET", kCertsPath, ScriptedReply::with(401));
  start("");
  ASSERT_TRUE(until([&] { return cert_requests() >= 2; }));
  EXPECT_EQ(targets().at(0), std::string(kCertsPath) + "?cert_expiry=-5");
  // "Bearer " goes out; the peer's HTTP parser drops the trailing blank of a header value.
  EXPECT_EQ(cloud_.requests_for("GET", kCertsPath).at(0).header("Authorization"), "Bearer");
  EXPECT_TRUE(logged(log::Level::Error, "Certificate request failed: "));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kCertsTarget, "Current cert expiry: Unix timestamp -5."));
}

TEST_F(Renewal, FailedRequestsAreRetriedWithTheSameExpiry) {
  fs::create_directories(certs_);
  const auto installed = vardel::testing::make_certificate({"a.example"}, 1'800'000'000);
  vardel::testing::write_file(certs_ / "bundle.crt", installed.cert_pem);
  vardel::testing::write_file(certs_ / "private.key", installed.key_pem);
  const auto pair = vardel::testing::make_certificate({"cart.example"}, 1'900'000'000);
  // The pushed replies are used up in order: a server error, a body that is no gzip, a bundle
  // without its key and one with a foreign key. Then the routed 204 ends the series.
  cloud_.push_route("GET", kCertsPath, ScriptedReply::with(500));
  cloud_.push_route("GET", kCertsPath, ScriptedReply::with(200, "this is not gzip"));
  // "./privkey.pem" is not the key: the bundle has none.
  cloud_.push_route(
      "GET", kCertsPath,
      ScriptedReply::with(200, test::make_gzip_tar({{"./privkey.pem", pair.key_pem}, {"bundle.cert", pair.cert_pem}})));
  // A key of another certificate: nothing is written.
  cloud_.push_route("GET", kCertsPath,
                    ScriptedReply::with(
                        200, test::make_gzip_tar({{"privkey.pem", vardel::testing::make_certificate({"x"}, 1).key_pem},
                                                  {"bundle.cert", pair.cert_pem}})));
  cloud_.route("GET", kCertsPath, ScriptedReply::with(204));
  start();
  ASSERT_TRUE(until([&] { return logged(log::Level::Info, "Cloud has no newer certificate."); }));
  // A failed attempt leaves bundle.crt alone, so each retry sends the expiry read from the same
  // file.
  EXPECT_THAT(targets(), ::testing::Each(std::string(kCertsPath) + "?cert_expiry=1800000000"));
  // Four failures and the 204. The wait ends at the 204's log line, before the 600 ms recheck
  // could add a sixth request.
  EXPECT_EQ(targets().size(), 5u);
  std::size_t failures = 0;
  for (const auto& e : logs_.events_for(kCertsTarget)) {
    if (e.message.starts_with("Certificate request failed: ")) {
      ++failures;
      EXPECT_THAT(e.message, ::testing::EndsWith(". Retrying in 0s..."));
    }
  }
  EXPECT_EQ(failures, 4u);
  EXPECT_TRUE(logged(log::Level::Error, "Certificate request failed: IoError: the private key does not match"));
  EXPECT_EQ(vardel::testing::read_file(certs_ / "private.key"), installed.key_pem);  // nothing written
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(Renewal, ACertificateFolderThatIsAFileIsAFailedWriteAndRetried) {
  vardel::testing::write_file(certs_, "a file where the folder should be");
  const auto pair = vardel::testing::make_certificate({"cart.example"}, 1'900'000'000);
  // A standing route, so the retry gets the same good bundle and fails at the write again.
  cloud_.route("GET", kCertsPath, ScriptedReply::with(200, bundle_of(pair)));
  start();
  // After a failed write the pair is requested anew.
  ASSERT_TRUE(until([&] { return cert_requests() >= 2; }));
  EXPECT_TRUE(logged(log::Level::Error, "Failed to write certificates: "));
  // The web server is not restarted for a pair that never reached the disk.
  EXPECT_TRUE(web_.requests().empty());
}

TEST_F(Renewal, AnUnansweredRestartIsAskedAgainUntilAnAnswerComes) {
  const auto pair = vardel::testing::make_certificate({"cart.example"}, 1'900'000'000);
  cloud_.push_route("GET", kCertsPath, ScriptedReply::with(200, bundle_of(pair)));
  cloud_.route("GET", kCertsPath, ScriptedReply::with(204));
  web_.push_route("POST", kRestartPath, ScriptedReply::hang());
  web_.route("POST", kRestartPath, ScriptedReply::with(500));  // any answer counts
  // The hanging reply is given up after 1 s. With the default of 30 s the second restart request
  // would come after the 15 s limit of until.
  start("tok", 1s);
  ASSERT_TRUE(until([&] { return logs_.contains(log::Level::Info, kCertsTarget, "Nginx container restarted."); }));
  EXPECT_TRUE(logged(log::Level::Error, "Failed to restart nginx container: "));
  // One request left hanging and one answered with 500.
  EXPECT_EQ(web_.requests_for("POST", kRestartPath).size(), 2u);
  EXPECT_EQ(cert_requests(), 1u);  // the restart is retried, not the request
}

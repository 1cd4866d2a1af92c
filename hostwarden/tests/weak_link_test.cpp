// labels: program hostwarden_weak_link
// cost: 300
// shards: 9
// timeout: 600
// The built hostwarden in a sandbox and a phone on a link of its own (a veth pair into a network
// namespace of its own, phone_link.hpp) whose link drops out for a while in the middle of an
// update's download or upload: a silent outage under a minute costs the phone nothing, and a phone
// that stays away is let go, with the transfer lock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hostwarden/tests/phone_link.hpp"
#include "hostwarden/tests/service_board.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"
#include "testing/temp_dir.hpp"
#include "testing/update_archive.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace weak_link_test {

using namespace vardel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The board with one installation (1.0.0) to update from.
struct LinkBoard : vardel::hostwarden::testing::ServiceBoard {
  LinkBoard() : ServiceBoard("hostwarden-link") {
    const std::string nothing = "#!/bin/bash\nexit 0\n";
    install("vardel_A", "1.0.0", nothing, nothing);
    activate("vardel_A");
  }

  void start() { start_service({.env = home_env()}); }

  // The answer's body, a line feed and its status.
  std::string curl(std::vector<std::string> args) {
    std::vector<std::string> all = {"-s", "--max-time", "60", "-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    return box.run("/usr/bin/curl", {.args = all}, 90s).stdout_text;
  }
  // The connections the service holds with the phone, as the kernel lists them (one it closed and
  // the kernel still tries to end is no longer the service's).
  std::string phone_connections() {
    return box
        .run("/usr/bin/ss", {.args = {"-tanH", "state", "established", "state", "close-wait", "dst", "10.47.0.2"}})
        .stdout_text;
  }
};

// An update archive of some 3 MB (a file of bytes that do not compress), so that an upload paced
// over a minute keeps bytes moving all along.
void make_big_archive(const fs::path& path) {
  std::mt19937 random(42);
  std::string noise(3 * 1000 * 1000, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  make_update_archive(path, update_members({.files = {file("noise.bin", noise)}}));
}

constexpr std::string_view kAnswered = R"(answer 200 {"old_version":"1.0.0","new_version":"2.0.0"})";

// A transfer takes about a minute and a quarter in all (the download's source answers then; the
// upload's body is paced over it), and the phone's link drops out from `at` for `length` seconds,
// counted from the request's head. The service probes a silent connection after 30 s, and then
// every 10 s: the outages fall before the first probe, on it, after it, and over two and three
// of them.
struct OutageCase {
  std::string name;
  std::string transfer;  // "download" or "upload"
  double at = 0;
  double length = 0;  // 0: no outage
  bool kept = true;   // answered whole; else let go
};

class WeakLink : public ::testing::TestWithParam<OutageCase> {};

constexpr double kTransferSeconds = 62;
// An outage the phone never comes back from (within the test).
constexpr double kForGood = 100000;

TEST_P(WeakLink, AnOutageUnderAMinuteKeepsTheTransferALongerOneLetsThePhoneGo) {
  const OutageCase& c = GetParam();
  LinkBoard board;
  FakeHttpPeer& source = board.box.http_peer(8080);
  const fs::path archive = board.work.path() / "u.tar.xz";
  if (c.transfer == "download") {
    // The source sends the archive slowly (the phone sees no byte meanwhile): whole after about
    // kTransferSeconds, or, for a phone that stays away, long after it was let go.
    make_big_archive(archive);
    const std::string bytes = read_file(archive);
    const double seconds = c.kept ? kTransferSeconds : 300;
    source.route("GET", "/u.tar.xz",
                 ScriptedReply::with(200, bytes).paced(static_cast<std::size_t>(bytes.size() / seconds) + 1));
  } else {
    make_big_archive(archive);
  }
  board.start();
  const std::string at = std::to_string(c.at);
  const std::string length = std::to_string(c.length);
  std::vector<std::string> args =
      c.transfer == "download"
          ? std::vector<std::string>{"download", R"({"url":"http://127.0.0.1:8080/u.tar.xz","version":"2.0.0"})", at,
                                     length}
          : std::vector<std::string>{"upload", archive.string(), std::to_string(kTransferSeconds), at, length};
  auto phone = vardel::hostwarden::testing::start_phone(board.box, "hostwarden/tests/weak_link_phone.py", args);
  ASSERT_TRUE(phone->wait_for_output(
      [](const std::string& out, const std::string&) { return out.find("sent") != std::string::npos; }, 60s))
      << phone->stderr_so_far();
  const auto sent = std::chrono::steady_clock::now();
  if (c.kept) {
    ASSERT_TRUE(phone->wait_for_output(
        [](const std::string& out, const std::string&) {
          return out.find('\n', out.find("sent\n") + 5) != std::string::npos;
        },
        240s))
        << phone->stderr_so_far() << board.main_log();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::cout << c.name << ": " << phone->stdout_so_far() << "after " << after << " s (" << phone->stderr_so_far()
              << ")\n";
    EXPECT_THAT(phone->stdout_so_far(), HasSubstr(std::string(kAnswered) + "\n")) << board.main_log();
    EXPECT_THAT(board.main_log(), Not(HasSubstr("its client has gone")));
    EXPECT_EQ(read_file(board.tmp.path() / "vardel_update"), read_file(archive)) << "the archive is not whole";
    return;
  }
  // Let go: the phone's connection closes, its transfer ends with it and gives the lock back.
  const bool let_go = eventually([&] { return board.phone_connections().empty(); }, 200s);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  std::cout << c.name << ": let go " << after << " s after its request (" << phone->stderr_so_far() << ")\n";
  EXPECT_TRUE(let_go) << "the connection of a phone gone for good stays open:\n" << board.phone_connections();
  if (c.transfer == "download") {
    EXPECT_TRUE(eventually([&] { return board.main_log().find("its client has gone") != std::string::npos; }, 60s))
        << board.main_log();
  }
  // The next transfer (from a client that stays) is served, not refused 409.
  make_update_archive(archive, update_members({}));
  EXPECT_THAT(board.curl({"-F", "file=@" + archive.string(), "http://127.0.0.1:2470/api/update/upload"}),
              ::testing::EndsWith("\n200"));
}

std::vector<OutageCase> outage_cases() {
  const struct {
    std::string name;
    double at;
    double length;
  } outages[] = {
      {"none", 0, 0},
      {"before_the_first_probe", 5, 20},
      {"over_the_first_probe", 25, 10},
      {"after_the_first_probe", 32, 6},
      {"for_25_s", 20, 25},
      {"for_40_s", 15, 40},
      // Just before the first probe: the probes go unanswered until the link is back, so the
      // connection is judged by the time since its last byte, which passes the probes' span.
      {"before_the_first_probe_for_43_s", 29, 43},
      {"before_the_first_probe_for_55_s", 29, 55},
      // After an answered probe: the count starts again from its answer.
      {"after_an_answered_probe_for_55_s", 31, 55},
      {"for_good", 15, kForGood},
  };
  std::vector<OutageCase> cases;
  for (const std::string transfer : {"download", "upload"}) {
    for (const auto& outage : outages) {
      cases.push_back({.name = transfer + "_" + outage.name,
                       .transfer = transfer,
                       .at = outage.at,
                       .length = outage.length,
                       .kept = outage.length < 60});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(HostwardenWeakLink, WeakLink, ::testing::ValuesIn(outage_cases()),
                         [](const ::testing::TestParamInfo<OutageCase>& param) { return param.param.name; });

}  // namespace

}  // namespace weak_link_test

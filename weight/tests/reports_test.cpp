// labels: integration detection weight

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "parameter_store/tests/async_test_support.hpp"
#include "reloadable_log/repeat.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"
#include "testing/temp_dir.hpp"
#include "weight/detection.hpp"

namespace vardel::weight {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using api_client::UnloadPacket;
using test_support::run_async;
using testing::FakeHttpPeer;
using testing::LogCapture;
using testing::ScriptedReply;

// The log's repeat rule on a clock of the test's own: unloads minutes apart without waiting for them.
std::chrono::steady_clock::time_point g_reports_log_now = std::chrono::steady_clock::time_point() + std::chrono::hours(70);
struct LogClock {
  LogClock() { log::set_repeat_clock([] { return g_reports_log_now; }); }
  ~LogClock() { log::set_repeat_clock(nullptr); }
  static void advance(std::chrono::steady_clock::duration d) {
    g_reports_log_now += d;
    log::flush_due_repeated_lines();
  }
};

const UtcTime kStart = UtcTime(std::chrono::seconds(1'772'368'496));

UnloadPacket report_packet(float total) {
  return UnloadPacket{.total_weight = total,
                      .start_weight = 5000.0f,
                      .end_weight = 5000.0f - total,
                      .start_date = kStart,
                      .end_date = kStart + 30s,
                      .truckload_id = parse_uuid("6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f60")};
}

FarmPort port_to(std::string url, std::chrono::milliseconds limit = kFarmCallTimeout) {
  return FarmPort{api_client::FarmManagementClient(std::move(url)), limit};
}

std::string unused_url() { return "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()); }

asio::awaitable<void> carry(UnloadReporter* reporter, FarmCall call) { co_await reporter->carry_out(std::move(call)); }
asio::awaitable<void> resend(UnloadReporter* reporter) { co_await reporter->retransmit_packets(); }

TEST(UnloadReports, ExactRequests) {
  FakeHttpPeer peer;
  UnloadReporter reporter(port_to(peer.url()));
  UnloadPacket start;
  start.start_weight = 5000.0f;
  start.start_date = kStart;
  run_async(carry, &reporter, FarmCall(UnloadStartCall{start}));
  run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(1200.5f)}));
  run_async(carry, &reporter, FarmCall(TruckAlarmCall{2, 4000.0f, 1000.0f, 3000.0f}));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].request_line(), "POST /api/farm-management/motherbin/unload-start HTTP/1.1");
  EXPECT_EQ(requests[0].body,
            R"({"end_date":0,"end_weight":0.0,"start_date":1772368496,"start_weight":5000.0,"total_weight":0.0,)"
            R"("truckload_id":null})");
  const std::string report =
      R"({"end_date":1772368526,"end_weight":3799.5,"start_date":1772368496,"start_weight":5000.0,)"
      R"("total_weight":1200.5,"truckload_id":"6f1c2a4e-8b3d-4c5e-9f0a-1b2c3d4e5f60"})";
  EXPECT_EQ(requests[1].request_line(), "POST /api/transactions/unload/log-detection HTTP/1.1");
  EXPECT_EQ(requests[1].body, report);
  EXPECT_EQ(requests[2].request_line(), "POST /api/farm-management/motherbin/unload-end HTTP/1.1");
  EXPECT_EQ(requests[2].body, report);
  EXPECT_EQ(requests[3].request_line(), "POST /api/farm-management/truck/alarm/raise HTTP/1.1");
  EXPECT_EQ(requests[3].body, R"({"message":"Truck Alarm 2 Reached"})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  EXPECT_TRUE(reporter.packets().empty());
}

// The queue on disk: reports queued while the service is down are there for the next run (a new
// reporter on the same folder), in their order, and leave the folder once delivered. What a cut can
// leave beside them (a report file cut at any byte, a temporary) is set aside or removed; the whole
// reports around it are all sent.
TEST(UnloadReports, TheQueueOutlivesTheProgramAndACutFileIsSkipped) {
  LogCapture logs(log::Level::Debug);
  testing::TempDir dir("unload-queue");
  const std::filesystem::path folder = dir.path() / "unload_reports";
  {
    UnloadReporter down(port_to(unused_url()), folder);
    for (float total : {100.0f, 200.0f, 300.0f})
      run_async(carry, &down, FarmCall(UnloadReportCall{report_packet(total)}));
    ASSERT_EQ(down.packets().size(), 3u);
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], "00000000000000000001.json");
  const std::string whole = testing::read_file(folder / files[1]);
  EXPECT_EQ(whole, report_packet(200.0f).to_json() + "\n");

  // The second report cut at each byte in turn (and a temporary of a fourth): the first and third
  // are sent, in order; the cut one is set aside, never sent.
  for (std::size_t cut = 0; cut + 1 < whole.size(); cut += 7) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    testing::write_file(folder / files[0], report_packet(100.0f).to_json() + "\n");
    testing::write_file(folder / files[1], whole.substr(0, cut));
    testing::write_file(folder / files[2], report_packet(300.0f).to_json() + "\n");
    testing::write_file(folder / "00000000000000000004.json.tmp", report_packet(400.0f).to_json());
    FakeHttpPeer peer;
    UnloadReporter reporter(port_to(peer.url()), folder);
    ASSERT_EQ(reporter.packets().size(), 2u);
    run_async(resend, &reporter);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, report_packet(100.0f).to_json());
    EXPECT_EQ(requests[1].body, report_packet(300.0f).to_json());
    EXPECT_TRUE(reporter.packets().empty());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{files[1] + ".damaged"});
    EXPECT_TRUE(logs.contains(log::Level::Warn, kDetectionTarget,
                              "Queued unload report " + (folder / files[1]).string() + " is damaged; set aside as " +
                                  (folder / files[1]).string() + ".damaged and skipped"));
    // A report queued now comes after every earlier one, and after the one set aside too: should it
    // be set aside in turn, it must not replace that one.
    UnloadReporter later(port_to(unused_url()), folder);
    run_async(carry, &later, FarmCall(UnloadReportCall{report_packet(500.0f)}));
    EXPECT_TRUE(std::filesystem::exists(folder / "00000000000000000003.json"));
  }
}

TEST(UnloadReports, ServiceDownAtUnloadEnd) {
  LogCapture logs(log::Level::Debug);
  UnloadReporter reporter(port_to(unused_url()));
  run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(100.0f)}));
  EXPECT_TRUE(
      logs.contains(log::Level::Warn, kDetectionTarget, "Failed to log unload, queuing for later retransmission"));
  EXPECT_TRUE(logs.contains(log::Level::Error, kDetectionTarget, "Failed to notify motherbin of unload end"));
  ASSERT_EQ(reporter.packets().size(), 1u);
  run_async(resend, &reporter);  // the resend round of the same pass
  EXPECT_EQ(reporter.packets().size(), 1u);
  EXPECT_EQ(logs.count(log::Level::Debug, kDetectionTarget, "Queued unload packet transmitted"), 0u);

  // Unload start while down: one ERROR, nothing queued.
  UnloadReporter starter(port_to(unused_url()));
  run_async(carry, &starter, FarmCall(UnloadStartCall{UnloadPacket{}}));
  EXPECT_EQ(logs.count(log::Level::Error, kDetectionTarget, "Failed to notify motherbin of unload start"), 1u);
  EXPECT_TRUE(starter.packets().empty());
  // Truck alarm while down: WARN with the number.
  run_async(carry, &starter, FarmCall(TruckAlarmCall{3, 1.0f, 0.0f, 1.0f}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kDetectionTarget, "Failed to raise truck alarm 3"));
  EXPECT_TRUE(logs.contains(log::Level::Info, kDetectionTarget,
                            "Weight Target 3 Reached! At Total Active Truck Weight 1, accumulated weight 0, current "
                            "truck unload weight 1"));
}

// Truck alarms at a cart's pace (4 of a truckload in seconds, then truckloads after another), and
// unload reports failing while the service is down: every alarm the farm service records has its
// line as worded, with its number and weights, and every failure is written with its own body.
TEST(UnloadReports, EachTruckAlarmAndEachQueuedFailureIsWritten) {
  LogCapture logs(log::Level::Info);
  FakeHttpPeer peer;
  UnloadReporter reporter(port_to(peer.url()));
  const int truckloads[] = {4, 8, 8, 3};  // 23 alarms
  std::vector<std::string> expected_lines;
  float total = 0;
  for (int alarms : truckloads) {
    for (int n = 1; n <= alarms; ++n) {
      total += 1000.0f;
      run_async(carry, &reporter, FarmCall(TruckAlarmCall{n, total, total - 500.0f, 500.0f}));
      expected_lines.push_back(
          fmt::format("Weight Target {} Reached! At Total Active Truck Weight {}, accumulated "
                      "weight {}, current truck unload weight 500",
                      n, total, total - 500.0f));
    }
  }
  std::vector<std::string> recorded;  // what the farm service got
  for (const auto& r : peer.requests_for("POST", "/api/farm-management/truck/alarm/raise")) recorded.push_back(r.body);
  ASSERT_EQ(recorded.size(), 23u);
  std::vector<std::string> written;
  for (const auto& [level, text] : logs.lines_for(kDetectionTarget)) {
    if (text.starts_with("Weight Target ")) {
      EXPECT_EQ(level, log::Level::Info);
      written.push_back(text);
    }
  }
  EXPECT_EQ(written, expected_lines);
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const auto number = written[i].substr(std::string_view("Weight Target ").size(), 1);
    EXPECT_EQ(recorded[i], fmt::format(R"({{"message":"Truck Alarm {} Reached"}})", number)) << i;
  }

  // The service refusing three reports of unloads minutes apart: three failures, each followed by its
  // own answer's body.
  LogClock clock;
  FakeHttpPeer refusing;
  for (int i = 1; i <= 3; ++i) {
    refusing.push_route("POST", "/api/transactions/unload/log-detection",
                        ScriptedReply::with(500, fmt::format("refused report {}", i)));
  }
  UnloadReporter down(port_to(refusing.url()));
  logs.clear();
  for (float weight : {100.0f, 200.0f, 300.0f}) {
    LogClock::advance(5min);
    run_async(carry, &down, FarmCall(UnloadReportCall{report_packet(weight)}));
  }
  std::vector<std::string> warned;
  for (const auto& [level, text] : logs.lines_for(kDetectionTarget)) {
    if (level == log::Level::Warn) warned.push_back(text);
  }
  ASSERT_EQ(warned.size(), 6u) << ::testing::PrintToString(warned);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(warned[2 * i], "Failed to log unload, queuing for later retransmission");
    EXPECT_NE(warned[2 * i + 1].find(fmt::format("refused report {}", i + 1)), std::string::npos) << warned[2 * i + 1];
  }
  EXPECT_EQ(down.packets().size(), 3u);
}

TEST(UnloadReports, ResendOutcomes) {
  struct Case {
    const char* name;
    unsigned first;
    unsigned resend;
    std::size_t queued_after_first;
    std::size_t queued_after_resend;
  };
  const Case cases[] = {
      {"500 then 200", 500, 200, 1, 0},
      {"500 then 500 is kept", 500, 500, 1, 1},
      {"400 on a resend is dropped", 503, 400, 1, 0},
      {"422 on a resend is dropped", 500, 422, 1, 0},
      // Answers about the service or the cart's access to it, not about the report.
      {"404 on a resend is kept", 503, 404, 1, 1},
      {"401 on a resend is kept", 503, 401, 1, 1},
      {"403 on a resend is kept", 503, 403, 1, 1},
      {"302 on a resend is kept", 500, 302, 1, 1},
      {"429 on a resend is kept", 500, 429, 1, 1},
      {"201 first is done", 201, 200, 0, 0},
  };
  for (const Case& c : cases) {
    LogCapture logs(log::Level::Debug);
    FakeHttpPeer peer;
    peer.push(ScriptedReply::with(c.first, "oops \"x\""));
    peer.push(ScriptedReply::with(200));  // unload end
    peer.push(ScriptedReply::with(c.resend));
    UnloadReporter reporter(port_to(peer.url()));
    run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(10.0f)}));
    EXPECT_EQ(reporter.packets().size(), c.queued_after_first) << c.name;
    if (c.queued_after_first > 0) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, kDetectionTarget, R"(Ok("oops \"x\""))")) << c.name;
    }
    run_async(resend, &reporter);
    EXPECT_EQ(reporter.packets().size(), c.queued_after_resend) << c.name;
    if (c.queued_after_first > 0 && c.queued_after_resend == 0 && c.resend >= 400) {
      EXPECT_TRUE(logs.contains(log::Level::Warn, kDetectionTarget,
                                fmt::format("Queued unload packet refused with status {}; dropping it", c.resend)))
          << c.name;
    }
    if (c.resend == 200 && c.queued_after_first > 0) {
      EXPECT_TRUE(logs.contains(log::Level::Debug, kDetectionTarget, "Queued unload packet transmitted"));
    }
  }
}

TEST(UnloadReports, ThreeQueuedReportsGoInOrder) {
  LogCapture logs(log::Level::Debug);
  FakeHttpPeer peer;
  peer.set_default(ScriptedReply::with(500));
  UnloadReporter reporter(port_to(peer.url()));
  for (float total : {1.0f, 2.0f, 3.0f}) run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(total)}));
  ASSERT_EQ(reporter.packets().size(), 3u);
  peer.set_default(ScriptedReply::with(200));
  const std::size_t before = peer.requests().size();
  run_async(resend, &reporter);
  EXPECT_TRUE(reporter.packets().empty());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), before + 3);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[before + i].body, report_packet(static_cast<float>(i + 1)).to_json());
  }
  EXPECT_EQ(logs.count(log::Level::Debug, kDetectionTarget, "Queued unload packet transmitted"), 3u);
}

constexpr std::string_view kLogPath = "/api/transactions/unload/log-detection";

// Detection passes, far more often than the back-off lets a report go, until the service has seen
// this many attempts of the report.
asio::awaitable<void> passes_until(UnloadReporter* reporter, const FakeHttpPeer* peer, std::size_t attempts) {
  while (peer->requests_for("POST", kLogPath).size() < attempts) {
    co_await reporter->retransmit_packets();
    co_await test_support::sleep_for(1ms);
  }
}

TEST(UnloadReports, AReportAnsweredFiveHundredWaitsOutItsBackOffBeforeEachResend) {
  FakeHttpPeer peer;
  peer.set_default(ScriptedReply::with(500));
  const utils::Backoff backoff{.first = 10ms, .ceiling = 80ms};
  UnloadReporter reporter(port_to(peer.url()), backoff);
  run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(10.0f)}));
  run_async(std::chrono::milliseconds(60000), passes_until, &reporter, &peer, std::size_t{10});
  const auto attempts = peer.requests_for("POST", kLogPath);
  ASSERT_EQ(attempts.size(), 10u);
  // The first resend comes in the pass of the report (it was queued due); every later one waits
  // out the back-off of the resends that failed before it: 10, 20, 40, 80, 80, ... ms.
  for (std::size_t i = 2; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i].received - attempts[i - 1].received, backoff.delay(static_cast<std::uint32_t>(i - 1)))
        << "attempt " << i;
  }
  ASSERT_EQ(reporter.packets().size(), 1u);
  EXPECT_EQ(reporter.packets().front().failures, 9u);
}

// A service that keeps refusing reports (a stale token, a moved route, a proxy in front of a service
// that is away) or does not answer: the report stays queued and goes again after each back-off, and
// the log says why: the first failure of the kind at WARN with its status (or the missing answer)
// and the next try, the tries after it counted. Once the service takes the report the count is
// written at once, the delivery is said at INFO beside the DEBUG line, and the same failure after
// that is news again. A report taken at once writes none of these lines.
TEST(UnloadReports, AReportWaitingOnTheServiceSaysWhy) {
  struct Row {
    const char* what;
    ScriptedReply answer;
    std::string says;  // the start of the WARN line
  };
  const Row rows[] = {
      {"401", ScriptedReply::with(401, "token expired"),
       R"(Queued unload packet not delivered: status 401, body "token expired"; next try in 20 ms)"},
      // A body that would forge a line of its own is quoted with its breaks and escapes shown.
      {"403", ScriptedReply::with(403, "forbidden\n2026 ERROR \x1b[31m"),
       R"(Queued unload packet not delivered: status 403, body "forbidden\n2026 ERROR \u{1b}[31m"; next try in 20 ms)"},
      {"404", ScriptedReply::with(404), "Queued unload packet not delivered: status 404; next try in 20 ms"},
      {"408", ScriptedReply::with(408), "Queued unload packet not delivered: status 408; next try in 20 ms"},
      {"429", ScriptedReply::with(429, std::string(300, 'x')),
       "Queued unload packet not delivered: status 429, body \"" + std::string(120, 'x') + "...\"; next try in 20 ms"},
      {"500", ScriptedReply::with(500, "oops"),
       R"(Queued unload packet not delivered: status 500, body "oops"; next try in 20 ms)"},
      {"no answer", ScriptedReply::drop(), "Queued unload packet not delivered: no answer ("},
  };
  constexpr std::string_view kWaiting = "Queued unload packet not delivered: ";
  const utils::Backoff backoff{.first = 20ms, .ceiling = 80ms};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture logs(log::Level::Debug);
    FakeHttpPeer peer;
    peer.route("POST", std::string(kLogPath), row.answer);
    UnloadReporter reporter(port_to(peer.url()), backoff);
    run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(10.0f)}));
    run_async(std::chrono::milliseconds(60000), passes_until, &reporter, &peer, std::size_t{6});
    const auto attempts = peer.requests_for("POST", kLogPath);
    ASSERT_EQ(attempts.size(), 6u);
    ASSERT_EQ(reporter.packets().size(), 1u);
    for (std::size_t i = 2; i < attempts.size(); ++i) {
      EXPECT_GE(attempts[i].received - attempts[i - 1].received, backoff.delay(static_cast<std::uint32_t>(i - 1)))
          << "attempt " << i;
    }
    // Five resends: the first written, the other four counted while the service stays as it is.
    std::vector<std::string> written;
    for (const auto& [level, text] : logs.lines_for(kDetectionTarget)) {
      if (text.starts_with(kWaiting)) {
        EXPECT_EQ(level, log::Level::Warn) << text;
        written.push_back(text);
      }
    }
    ASSERT_EQ(written.size(), 1u) << ::testing::PrintToString(written);
    EXPECT_TRUE(written[0].starts_with(row.says)) << written[0];
    EXPECT_TRUE(written[0].ends_with("; next try in 20 ms")) << written[0];
    auto tally = logs.tally(log::Level::Warn, kDetectionTarget, kWaiting);
    EXPECT_EQ(tally.count_lines, 0u);

    // The service takes the report: the count at once, one INFO line, the DEBUG line of the resend.
    peer.route("POST", std::string(kLogPath), ScriptedReply::with(200));
    run_async(std::chrono::milliseconds(60000), passes_until, &reporter, &peer, std::size_t{7});
    EXPECT_TRUE(reporter.packets().empty());
    tally = logs.tally(log::Level::Warn, kDetectionTarget, kWaiting);
    EXPECT_EQ(tally.written, 1u);
    EXPECT_EQ(tally.count_lines, 1u);
    EXPECT_EQ(tally.counted, 4u);
    EXPECT_EQ(logs.tally(log::Level::Info, kDetectionTarget, "Queued unload packet delivered on attempt 7, ").written,
              1u);
    EXPECT_EQ(logs.count(log::Level::Debug, kDetectionTarget, "Queued unload packet transmitted"), 1u);
    // The count of what it waited on comes before the delivery, so the log reads in order.
    const auto lines = logs.lines_for(kDetectionTarget);
    const auto count_at = std::ranges::find_if(
        lines, [&](const auto& l) { return l.second.starts_with(kWaiting) && l.second.ends_with(" ms)"); });
    const auto delivered_at = std::ranges::find_if(
        lines, [](const auto& l) { return l.second.starts_with("Queued unload packet delivered on attempt 7, "); });
    EXPECT_LT(count_at, delivered_at);

    // The same failure of the next report after that is written again.
    peer.route("POST", std::string(kLogPath), row.answer);
    run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(20.0f)}));
    run_async(std::chrono::milliseconds(60000), passes_until, &reporter, &peer, std::size_t{9});
    EXPECT_EQ(logs.tally(log::Level::Warn, kDetectionTarget, kWaiting).written, 2u);
  }

  // The ordinary case: a report taken at once says nothing at INFO or above.
  LogCapture logs(log::Level::Debug);
  FakeHttpPeer peer;
  UnloadReporter reporter(port_to(peer.url()), backoff);
  run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(10.0f)}));
  run_async(resend, &reporter);
  EXPECT_TRUE(reporter.packets().empty());
  for (const auto& [level, text] : logs.lines_for(kDetectionTarget)) {
    EXPECT_LT(level, log::Level::Info) << text;
  }
}

// Report A waits out an hour's back-off; then report B ends an unload. Whatever the service takes
// again, a resend of a queued report or a new report, makes A due at once: it waits for no back-off
// grown while the service was away.
TEST(UnloadReports, AReportInBackOffHoldsUpNoOtherAndASuccessMakesItDueAgain) {
  const std::string a = report_packet(1.0f).to_json();
  const std::string b = report_packet(2.0f).to_json();
  struct Case {
    const char* name;
    unsigned b_report;                // the answer to B's report
    std::size_t queued_after_b_pass;  // after the resend round of B's pass
    std::vector<std::string> bodies;  // every report request, in order
  };
  const Case cases[] = {
      // B is queued; its resend goes out while A is not due (A costs the pass nothing) and makes A
      // due for the next round.
      {"B's resend taken", 500, 1, {a, a, b, b, a}},
      // B is taken at once: A goes out in the resend round of that same pass.
      {"B's new report taken", 200, 0, {a, a, b, a}},
  };
  for (const Case& c : cases) {
    FakeHttpPeer peer;
    peer.push(ScriptedReply::with(500));  // A's report
    peer.push(ScriptedReply::with(200));  // A's end
    peer.push(ScriptedReply::with(500));  // A's first resend: now it waits an hour
    peer.push(ScriptedReply::with(c.b_report));
    peer.push(ScriptedReply::with(200));  // B's end
    peer.set_default(ScriptedReply::with(200));
    UnloadReporter reporter(port_to(peer.url()),
                            utils::Backoff{.first = std::chrono::hours(1), .ceiling = std::chrono::hours(1)});
    run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(1.0f)}));
    run_async(resend, &reporter);
    ASSERT_EQ(reporter.packets().size(), 1u) << c.name;
    ASSERT_GT(reporter.packets().front().due, std::chrono::steady_clock::now() + std::chrono::minutes(30)) << c.name;
    run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(2.0f)}));
    run_async(resend, &reporter);  // the resend round of B's pass
    EXPECT_EQ(reporter.packets().size(), c.queued_after_b_pass) << c.name;
    run_async(resend, &reporter);  // the next pass
    EXPECT_TRUE(reporter.packets().empty()) << c.name;
    std::vector<std::string> bodies;
    for (const auto& r : peer.requests_for("POST", kLogPath)) bodies.push_back(r.body);
    EXPECT_EQ(bodies, c.bodies) << c.name;
  }
}

std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The service takes a second to answer the first attempt: meanwhile the report is already on disk
// (a cut then loses nothing), and it leaves the disk once the service has it. Before, a report was
// written only once its first attempt had failed.
TEST(UnloadReports, AReportIsOnDiskWhileItsFirstAttemptWaitsForItsAnswer) {
  testing::TempDir dir("unload-queue");
  const std::filesystem::path folder = dir.path() / "unload_reports";
  FakeHttpPeer peer;
  ScriptedReply slow = ScriptedReply::with(200);
  slow.delay = 1500ms;
  peer.push(slow);                       // the report
  peer.push(ScriptedReply::with(200));  // the unload end
  UnloadReporter reporter(port_to(peer.url()), folder);
  std::thread unload([&] { run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(10.0f)})); });
  const bool asked = testing::eventually([&] { return !peer.requests_for("POST", kLogPath).empty(); });
  std::set<std::string> while_asked;
  if (asked) while_asked = files_in(folder);
  unload.join();
  ASSERT_TRUE(asked);
  // Its name says that the service is still to be told the unload ended.
  EXPECT_EQ(while_asked, std::set<std::string>{"00000000000000000001.json.end"});
  EXPECT_TRUE(reporter.packets().empty());
  EXPECT_TRUE(files_in(folder).empty());
}

asio::awaitable<void> keep_open(UnloadReporter* reporter, std::optional<UnloadPacket> open) {
  co_await reporter->keep_open(std::move(open));
}

UnloadPacket open_unload(float end_weight, std::chrono::seconds after) {
  return UnloadPacket{.total_weight = 12000.0f - end_weight,
                      .start_weight = 12000.0f,
                      .end_weight = end_weight,
                      .start_date = kStart,
                      .end_date = kStart + after,
                      .truckload_id = std::nullopt};
}

// An unload in progress when the program ends (a new reporter on the same folder is the next start):
// kept on disk from its start, saved again at most once a second while it moves, and at the next
// start reported once, ended at its last saved weight with that weight's date, then told ended. A
// start that ends again before the service has it (the report and the end notice still due) leaves
// it for the start after. An unload that ends in its run leaves no record of itself behind.
TEST(UnloadReports, AnUnloadInProgressWhenTheProgramEndsIsReportedAtTheNextStart) {
  testing::TempDir dir("unload-queue");
  const std::filesystem::path folder = dir.path() / "unload_reports";
  const std::filesystem::path open_file = folder / std::string(kOpenUnloadFile);
  FakeHttpPeer peer;
  UnloadPacket start;
  start.start_weight = 12000.0f;
  start.start_date = kStart;
  {
    UnloadReporter first(port_to(peer.url()), folder);
    run_async(carry, &first, FarmCall(UnloadStartCall{start}));
    // On disk before the service heard of it.
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(testing::read_file(open_file), open_unload(12000.0f, 0s).to_json() + "\n");
    // Passes within the second after it was saved change nothing on disk.
    for (float w = 11990.0f; w > 11900.0f; w -= 10.0f) run_async(keep_open, &first, open_unload(w, 1s));
    EXPECT_EQ(testing::read_file(open_file), open_unload(12000.0f, 0s).to_json() + "\n");
    std::this_thread::sleep_for(kOpenUnloadSavePeriod + 100ms);
    run_async(keep_open, &first, open_unload(11000.0f, 4s));
    EXPECT_EQ(testing::read_file(open_file), open_unload(11000.0f, 4s).to_json() + "\n");
    // The same unload again (it stands still): not written again.
    std::this_thread::sleep_for(kOpenUnloadSavePeriod + 100ms);
    const auto written = std::filesystem::last_write_time(open_file);
    run_async(keep_open, &first, open_unload(11000.0f, 4s));
    EXPECT_EQ(std::filesystem::last_write_time(open_file), written);
  }  // the program ends
  EXPECT_EQ(files_in(folder), std::set<std::string>{std::string(kOpenUnloadFile)});
  {
    // The next start ends again before a pass: the unload is now a report whose end is still due.
    UnloadReporter second(port_to(unused_url()), folder);
    ASSERT_EQ(second.packets().size(), 1u);
  }
  EXPECT_EQ(files_in(folder), std::set<std::string>{"00000000000000000001.json.end"});
  {
    LogCapture logs(log::Level::Info);
    UnloadReporter third(port_to(peer.url()), folder);
    run_async(resend, &third);
    run_async(resend, &third);  // a second round sends nothing more
    EXPECT_TRUE(third.packets().empty());
  }
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string report = open_unload(11000.0f, 4s).to_json();
  EXPECT_EQ(report, R"({"end_date":1772368500,"end_weight":11000.0,"start_date":1772368496,"start_weight":12000.0,)"
                    R"("total_weight":1000.0,"truckload_id":null})");
  EXPECT_EQ(requests[1].request_line(), "POST /api/transactions/unload/log-detection HTTP/1.1");
  EXPECT_EQ(requests[1].body, report);
  EXPECT_EQ(requests[2].request_line(), "POST /api/farm-management/motherbin/unload-end HTTP/1.1");
  EXPECT_EQ(requests[2].body, report);
  EXPECT_TRUE(files_in(folder).empty());

  // An unload that ends in its own run: its record becomes its report, which leaves once taken.
  {
    UnloadReporter again(port_to(peer.url()), folder);
    run_async(carry, &again, FarmCall(UnloadStartCall{start}));
    EXPECT_TRUE(std::filesystem::exists(open_file));
    run_async(carry, &again, FarmCall(UnloadReportCall{open_unload(2000.0f, 40s)}));
    run_async(keep_open, &again, std::nullopt);
    EXPECT_TRUE(files_in(folder).empty());
    // One too small to report: its record goes too.
    run_async(carry, &again, FarmCall(UnloadStartCall{start}));
    run_async(keep_open, &again, std::nullopt);
    EXPECT_TRUE(files_in(folder).empty());
  }
  // The service is away at an unload's end: its report waits in the queue, the record of the unload
  // in progress is gone (one rename), so the next start sends it once, as a queued report.
  {
    UnloadReporter down(port_to(unused_url()), folder);
    run_async(carry, &down, FarmCall(UnloadStartCall{start}));
    run_async(carry, &down, FarmCall(UnloadReportCall{open_unload(2000.0f, 40s)}));
    EXPECT_EQ(files_in(folder), std::set<std::string>{"00000000000000000001.json"});
  }
  const std::size_t before = peer.requests_for("POST", kLogPath).size();
  {
    UnloadReporter back(port_to(peer.url()), folder);
    run_async(resend, &back);
  }
  const auto logged = peer.requests_for("POST", kLogPath);
  ASSERT_EQ(logged.size(), before + 1);
  EXPECT_EQ(logged.back().body, open_unload(2000.0f, 40s).to_json());
  EXPECT_TRUE(files_in(folder).empty());
}

// The program ends within the first second of an unload, before anything was weighed out: the record
// left reads 0 kg. The service was told the unload started, so the next start tells it the unload
// ended (the notice alone, once: no report of 0 kg), even when that start ends before a pass. An
// unload too small to report that ends in its own run is told neither, as before.
TEST(UnloadReports, AnUnloadTooSmallToReportWhenTheProgramEndsIsToldEndedOnceAtTheNextStart) {
  testing::TempDir dir("unload-queue");
  const std::filesystem::path folder = dir.path() / "unload_reports";
  FakeHttpPeer peer;
  UnloadPacket start;
  start.start_weight = 12000.0f;
  start.start_date = kStart;
  constexpr std::string_view kEndPath = "/api/farm-management/motherbin/unload-end";
  {
    UnloadReporter first(port_to(peer.url()), folder);
    run_async(carry, &first, FarmCall(UnloadStartCall{start}));
  }  // killed within the second
  {
    LogCapture logs(log::Level::Info);
    UnloadReporter second(port_to(unused_url()), folder);  // ends again before a pass
    ASSERT_EQ(second.packets().size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Info, kDetectionTarget,
                              "Ignoring small 'unload' event: 0kg at 2026-03-01 12:34:56 UTC"));
    EXPECT_FALSE(logs.contains(log::Level::Info, kDetectionTarget, "1 unload report(s) queued before the restart will be sent again"));
  }
  EXPECT_EQ(files_in(folder), std::set<std::string>{"00000000000000000001.json.end-only"});
  {
    UnloadReporter third(port_to(peer.url()), folder);
    run_async(resend, &third);
    run_async(resend, &third);  // a second round sends nothing more
    EXPECT_TRUE(third.packets().empty());
  }
  {
    UnloadReporter fourth(port_to(peer.url()), folder);  // nor does a later start
    EXPECT_TRUE(fourth.packets().empty());
    run_async(resend, &fourth);
  }
  EXPECT_TRUE(files_in(folder).empty());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line(), "POST /api/farm-management/motherbin/unload-start HTTP/1.1");
  EXPECT_EQ(requests[1].request_line(), "POST /api/farm-management/motherbin/unload-end HTTP/1.1");
  EXPECT_EQ(requests[1].body, open_unload(12000.0f, 0s).to_json());
  EXPECT_TRUE(peer.requests_for("POST", kLogPath).empty());

  // The ordinary case: ended too small in its own run, no end notice and no record.
  {
    UnloadReporter live(port_to(peer.url()), folder);
    run_async(carry, &live, FarmCall(UnloadStartCall{start}));
    run_async(keep_open, &live, std::nullopt);
    run_async(resend, &live);
  }
  {
    UnloadReporter after(port_to(peer.url()), folder);
    EXPECT_TRUE(after.packets().empty());
  }
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(peer.requests_for("POST", kEndPath).size(), 1u);
  EXPECT_TRUE(files_in(folder).empty());
}

// Something that is not a file stands where the unload in progress is kept (a directory left by a
// hand or a tool): that record cannot be saved, yet the report still can, and must be kept on disk
// like any other so that it outlives the program while the service is away. Where the record was
// saved, the report replaces it (the test above).
TEST(UnloadReports, AnUnloadWhoseRecordCannotBeSavedIsStillQueuedOnDisk) {
  testing::TempDir dir("unload-queue");
  const std::filesystem::path folder = dir.path() / "unload_reports";
  std::filesystem::create_directories(folder / std::string(kOpenUnloadFile));
  FakeHttpPeer peer;
  peer.route("POST", std::string(kLogPath), ScriptedReply::with(500));
  UnloadPacket start;
  start.start_weight = 12000.0f;
  start.start_date = kStart;
  {
    LogCapture logs(log::Level::Info);
    UnloadReporter first(port_to(peer.url()), folder);
    run_async(carry, &first, FarmCall(UnloadStartCall{start}));
    const auto said = [&logs](std::string_view prefix) {
      const auto lines = logs.lines_for(kDetectionTarget);
      return std::any_of(lines.begin(), lines.end(), [prefix](const auto& line) {
        return line.first == log::Level::Error && line.second.starts_with(prefix);
      });
    };
    EXPECT_TRUE(said("Cannot keep the unload in progress"));
    run_async(keep_open, &first, open_unload(6000.0f, 20s));
    run_async(carry, &first, FarmCall(UnloadReportCall{open_unload(2000.0f, 40s)}));
    EXPECT_FALSE(said("Cannot keep the unload report"));
    ASSERT_EQ(first.packets().size(), 1u);
    EXPECT_EQ(first.packets().front().file, "00000000000000000001.json");
  }
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"00000000000000000001.json", std::string(kOpenUnloadFile)}));
  peer.route("POST", std::string(kLogPath), ScriptedReply::with(200));
  {
    UnloadReporter next(port_to(peer.url()), folder);
    ASSERT_EQ(next.packets().size(), 1u);
    run_async(resend, &next);
    EXPECT_TRUE(next.packets().empty());
  }
  const auto logged = peer.requests_for("POST", kLogPath);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged.back().body, open_unload(2000.0f, 40s).to_json());
  EXPECT_EQ(files_in(folder), std::set<std::string>{std::string(kOpenUnloadFile)});
  // An unload too small to report leaves what stands there alone: it is not its record.
  {
    LogCapture logs(log::Level::Warn);
    UnloadReporter small(port_to(peer.url()), folder);
    run_async(carry, &small, FarmCall(UnloadStartCall{start}));
    run_async(keep_open, &small, std::nullopt);
    for (const auto& [level, message] : logs.lines_for(kDetectionTarget))
      EXPECT_FALSE(message.starts_with("Cannot remove")) << message;
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder / std::string(kOpenUnloadFile)));
}

// One unload report through runs of the program (a new reporter on the same folder is a restart)
// and the service's answers to it, in order: what the service gets (copies received, copies taken
// with a 2xx, a late one among them) and what is left in the folder. A report the service refuses
// for what it holds (a 400) is set aside, not sent again in that run, and offered again at each
// later start until five refusals have been counted, at most one an hour; an answer about the
// service (a proxy's 404 while it is away) is no refusal: the report is tried again after its
// back-off. The one taken is removed like any other.
TEST(UnloadReports, WhatTheServiceGetsAcrossAnswersAndRestarts) {
  const auto late = [] {
    auto reply = ScriptedReply::with(200);
    reply.delay = 1500ms;  // after the client's 300 ms time-out: the service took it all the same
    return reply;
  };
  const ScriptedReply ok = ScriptedReply::with(200);
  const ScriptedReply bad = ScriptedReply::with(400, R"({"error":"bad request"})");
  const ScriptedReply away = ScriptedReply::with(404, "no such route");
  const ScriptedReply busy = ScriptedReply::with(503);
  struct Run {
    bool up;                             // the service listens
    std::vector<ScriptedReply> answers;  // to the report's posts in this run, in order
    ScriptedReply beyond;                // to every post past those (never a 2xx)
    bool hour_later = false;             // an hour has passed since the report's last refusal
  };
  struct Row {
    const char* what;
    std::vector<Run> runs;
    std::size_t received;
    std::size_t taken;
    std::set<std::string> left;
  };
  const std::string first = "00000000000000000001.json";
  const Row rows[] = {
      {"400, 400, then a restart with 200", {{true, {bad, bad}, busy}, {true, {ok}, busy}}, 3, 1, {}},
      {"an answer after the time-out, then 200", {{true, {late(), ok}, busy}}, 2, 2, {}},
      {"down, then up after a restart", {{false, {}, busy}, {true, {ok}, busy}}, 1, 1, {}},
      {"refused, down at the next start, taken at the one after",
       {{true, {bad, bad}, busy}, {false, {}, busy}, {true, {ok}, busy}},
       3,
       1,
       {}},
      {"refused at starts an hour apart: kept unsent once refused five times",
       {{true, {bad, bad}, busy},
        {true, {bad}, busy, true},
        {true, {bad}, busy, true},
        {true, {bad}, busy, true},
        {true, {bad}, busy, true},
        {true, {}, busy, true}},
       6,
       0,
       {first + ".refused-5"}},
      // A restart loop: the refusals of one hour count once.
      {"400 at five starts within a minute, then 200: delivered once",
       {{true, {bad, bad}, busy},
        {true, {bad}, busy},
        {true, {bad}, busy},
        {true, {bad}, busy},
        {true, {bad}, busy},
        {true, {ok}, busy}},
       7,
       1,
       {}},
      // A service behind a proxy that answers 404 while it restarts: each run tries the report after
      // each back-off (at the three passes, and at the first run's first attempt), and the run after
      // takes it.
      {"404 at five starts within a minute, then 200: delivered once",
       {{true, {}, away}, {true, {}, away}, {true, {}, away}, {true, {}, away}, {true, {}, away}, {true, {ok}, busy}},
       17,
       1,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture logs(log::Level::Warn);
    testing::TempDir dir("unload-queue");
    const std::filesystem::path folder = dir.path() / "unload_reports";
    FakeHttpPeer peer;
    std::size_t taken = 0;
    for (std::size_t r = 0; r < row.runs.size(); ++r) {
      const Run& run = row.runs[r];
      SCOPED_TRACE("run " + std::to_string(r + 1));
      // Anything beyond a run's scripted answers is seen as a copy received and not taken.
      peer.route("POST", std::string(kLogPath), run.beyond);
      for (const auto& answer : run.answers) peer.push_route("POST", std::string(kLogPath), answer);
      const std::size_t before = peer.requests_for("POST", kLogPath).size();
      // The start says how many reports are set aside, and which of them it offers again.
      std::size_t offered = 0;
      std::size_t kept = 0;
      for (const auto& name : files_in(folder)) {
        if (run.hour_later) {
          std::filesystem::last_write_time(folder / name, std::filesystem::file_time_type::clock::now() - 2h);
        }
        if (name.ends_with(".refused-5")) {
          ++kept;
        } else if (name.find(".refused") != std::string::npos) {
          ++offered;
        }
      }
      UnloadReporter reporter(port_to(run.up ? peer.url() : unused_url(), 300ms), folder,
                              utils::Backoff{.first = 10ms, .ceiling = 10ms});
      if (r == 0) {
        run_async(carry, &reporter, FarmCall(UnloadReportCall{report_packet(10.0f)}));
      } else if (offered + kept > 0) {
        EXPECT_TRUE(logs.contains(log::Level::Warn, kDetectionTarget,
                                  fmt::format("{} unload report(s) set aside in {}: {} offered again now (refused "
                                              "fewer than 5 times), {} kept unsent",
                                              offered + kept, folder.string(), offered, kept)));
        EXPECT_EQ(reporter.packets().size(), offered);
      }
      // Passes until the run's answers are used, then a few more: nothing further may go out but
      // the tries of a report waiting out its back-off.
      const auto in_run = [&] { return peer.requests_for("POST", kLogPath).size() - before; };
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (in_run() < run.answers.size() && std::chrono::steady_clock::now() < deadline) {
        run_async(resend, &reporter);
        std::this_thread::sleep_for(20ms);
      }
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(20ms);
        run_async(resend, &reporter);
      }
      // The copies received in this run were answered in the order scripted, then as `beyond`.
      for (std::size_t i = 0; i < std::min(in_run(), run.answers.size()); ++i)
        taken += run.answers[i].status / 100 == 2 ? 1 : 0;
    }
    const auto received = peer.requests_for("POST", kLogPath);
    EXPECT_EQ(received.size(), row.received);
    for (const auto& request : received) EXPECT_EQ(request.body, report_packet(10.0f).to_json());
    EXPECT_EQ(taken, row.taken);
    EXPECT_EQ(files_in(folder), row.left);
    // A report set aside keeps its number: the next one does not take its name.
    if (!row.left.empty()) {
      FakeHttpPeer down;
      down.set_default(ScriptedReply::with(500));
      UnloadReporter later(port_to(down.url()), folder);
      EXPECT_TRUE(later.packets().empty());
      run_async(carry, &later, FarmCall(UnloadReportCall{report_packet(20.0f)}));
      std::set<std::string> expected = row.left;
      expected.insert("00000000000000000002.json");
      EXPECT_EQ(files_in(folder), expected);
    }
  }
}

// Reports set aside as damaged are read again at each start: one that reads whole (set aside by a
// read that failed, or by an older reader) is queued again and sent, and leaves the folder; one
// that still does not read as a report stays as it is.
TEST(UnloadReports, ADamagedReportThatReadsWholeIsSentAgain) {
  LogCapture logs(log::Level::Warn);
  testing::TempDir dir("unload-queue");
  const std::filesystem::path folder = dir.path() / "unload_reports";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "00000000000000000003.json.damaged", report_packet(30.0f).to_json() + "\n");
  testing::write_file(folder / "00000000000000000004.json.damaged", report_packet(40.0f).to_json().substr(0, 20));
  FakeHttpPeer peer;
  UnloadReporter reporter(port_to(peer.url()), folder);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kDetectionTarget,
                            "2 unload report(s) set aside in " + folder.string() +
                                ": 1 offered again now (refused fewer than 5 times), 1 kept unsent"));
  run_async(resend, &reporter);
  const auto received = peer.requests_for("POST", kLogPath);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, report_packet(30.0f).to_json());
  EXPECT_EQ(files_in(folder), std::set<std::string>{"00000000000000000004.json.damaged"});
}

TEST(UnloadReports, FailedMotherbinNoticesFollowTheRepeatRule) {
  struct Case {
    const char* path;
    const char* line;
    FarmCall call;
  };
  const Case cases[] = {
      {"/api/farm-management/motherbin/unload-start", "Failed to notify motherbin of unload start",
       FarmCall(UnloadStartCall{UnloadPacket{}})},
      {"/api/farm-management/motherbin/unload-end", "Failed to notify motherbin of unload end",
       FarmCall(UnloadReportCall{report_packet(10.0f)})},
  };
  for (const Case& c : cases) {
    LogClock clock;
    LogCapture logs(log::Level::Warn);
    FakeHttpPeer peer;
    // Three notices without an answer (too late for the call's time limit) within seconds, one
    // taken, then one more without an answer minutes later.
    auto late = ScriptedReply::with(200);
    late.delay = 5s;
    for (int i = 0; i < 3; ++i) peer.push_route("POST", c.path, late);
    peer.push_route("POST", c.path, ScriptedReply::with(200));
    peer.push_route("POST", c.path, late);
    UnloadReporter reporter(port_to(peer.url(), 200ms));
    for (int i = 0; i < 3; ++i) run_async(carry, &reporter, c.call);
    auto tally = logs.tally(log::Level::Error, kDetectionTarget, c.line);
    EXPECT_EQ(tally.written, 1u) << c.line;
    EXPECT_EQ(tally.count_lines, 0u) << c.line;  // repeats within seconds: counted
    LogClock::advance(11s);                       // the repeats stopped: their count
    tally = logs.tally(log::Level::Error, kDetectionTarget, c.line);
    EXPECT_EQ(tally.count_lines, 1u) << c.line;
    EXPECT_EQ(tally.counted, 2u) << c.line;
    run_async(carry, &reporter, c.call);  // taken
    LogClock::advance(5min);
    run_async(carry, &reporter, c.call);  // the next unload's notice failing: written
    tally = logs.tally(log::Level::Error, kDetectionTarget, c.line);
    EXPECT_EQ(tally.written, 2u) << c.line;
    EXPECT_EQ(tally.count_lines, 1u) << c.line;
    EXPECT_EQ(tally.counted, 2u) << c.line;
  }
}

TEST(UnloadReports, HangingServiceTimesOut) {
  LogCapture logs(log::Level::Warn);
  FakeHttpPeer peer;
  peer.set_default(ScriptedReply::hang());
  UnloadReporter reporter(port_to(peer.url(), 300ms));
  // Bounded well below the test's limit: each of the two calls gives up after 300 ms.
  run_async(std::chrono::milliseconds(20000), carry, &reporter, FarmCall(UnloadReportCall{report_packet(10.0f)}));
  EXPECT_EQ(reporter.packets().size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Error, kDetectionTarget, "Failed to notify motherbin of unload end"));
}

}  // namespace
}  // namespace vardel::weight

// labels: program eventrelay
// cost: 80
// shards: 3
// The built eventrelay, with farmmirror beside it, against a scripted channel: each row sends a few
// events at set times, perhaps ends the connection (a bare TCP close, a clean close, or a sign-out
// that leaves it), and says what Redis must hold by its deadline and which writes it must have seen
// on the way (read from outside with MONITOR), and how many sync retries farmmirror must have asked
// of the farm service (a Failed it saw). What the pace holds when the connection ends, or when
// eventrelay is told to end (SIGTERM), is written all the same, far enough apart that farmmirror
// sees each; a repeat held back by the 10 s rule is written when its time is up; every failure
// reaches Redis in the order the cloud sent it, each in a second of its own; and a failure the cloud
// sent twice (a resend, or the same message on the board's second channel, however late and whatever
// came between) is one failure: written once, one retry of farmmirror's.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventrelay/tests/relay_board.hpp"
#include "testing/fake_channel_server.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/process_runner.hpp"
#include "testing/program_board.hpp"
#include "testing/program_output.hpp"
#include "testing/sandbox.hpp"

// A namespace of its own: this file shares a unity batch with the other tests of its folder.
namespace pace_delivery_test {

using namespace vardel::testing;
using namespace std::chrono_literals;

namespace {

// Every SET of `key` that the sandbox's Redis runs, in order, with its value as sent (the JSON text).
class SetMonitor {
 public:
  SetMonitor(const Sandbox& box, std::string key) : key_(std::move(key)) {
    fd_ = box.inside([] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(6379);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (fd_ < 0) throw std::runtime_error("no connection to redis");
    const std::string monitor = "MONITOR\r\n";
    if (::send(fd_, monitor.data(), monitor.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(monitor.size())) {
      throw std::runtime_error("MONITOR not sent");
    }
    thread_ = std::thread([this] { read(); });
  }
  ~SetMonitor() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  void read() {
    std::string pending;
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n")) {
        take(pending.substr(0, end));
        pending.erase(0, end + 2);
      }
    }
  }
  // `+1700000000.123 [0 127.0.0.1:5000] "SET" "KEY" "\"Syncing\""`: the value with the escapes of
  // the line and of the JSON text taken off (a location table is a JSON text inside a JSON string).
  void take(const std::string& line) {
    const std::string head = "\"SET\" \"" + key_ + "\" \"";
    const auto at = line.find(head);
    if (at == std::string::npos || !line.ends_with("\"")) return;
    std::string value = unescaped(unescaped(line.substr(at + head.size(), line.size() - at - head.size() - 1)));
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  static std::string unescaped(const std::string& raw) {
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }

  std::string key_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> values_;
};

enum class Act { Status, Location, Drop, Close, SignOut, Stop };

constexpr const char* kDate = "2026-03-01T08:05:09Z";
constexpr const char* kLaterDate = "2026-03-01T08:35:12Z";

struct Step {
  std::chrono::milliseconds at;  // after the row's start
  Act act;
  std::string value;                  // the status, or the location's amount
  std::string date = kDate;           // the status's status_date
  std::string channel = "private-p";  // the user's channel, or the asset's ("private-p.s")
};

// A row's writes: in this order with others between, or exactly these.
enum class Writes { InOrder, Exactly };
// farmmirror's sync retries by the deadline: at least `retries`, or exactly.
constexpr std::size_t kAnyRetries = static_cast<std::size_t>(-1);

struct Row {
  const char* name;
  std::vector<Step> steps;
  std::string key;                  // CLOUD_SYNC_STATUS or ASSET_LOCATIONS
  std::string last;                 // in the key's last value by the deadline
  std::vector<std::string> writes;  // in the key's writes
  std::size_t retries;              // farmmirror's sync retries by the deadline (kAnyRetries: not looked at)
  std::chrono::seconds deadline;    // after the row's start
  Writes how = Writes::InOrder;     // Exactly: the writes are these and the retries this many
};

std::string status_data(const std::string& status, const std::string& date = kDate) {
  return R"({"status":")" + status + R"(","status_date":")" + date + R"(","errors":1})";
}

std::string location_data(const std::string& amount) {
  return R"({"id":"1","serial":"A","name":"n","type":1,"live":true,"fill":{"amount":)" + amount +
         R"(,"capacity":10,"unit":"kg"},"gps":{"latitude":51.5,"longitude":-0.1,"course":3,"speed":0.1},)"
         R"("timestamp":"t","info":null})";
}

// Whether `wanted` appears in `seen` in order (with others between).
bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& value : seen) {
    if (next < wanted.size() && value.find(wanted[next]) != std::string::npos) ++next;
  }
  return next == wanted.size();
}

std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& v : values) text += (text.empty() ? "" : " | ") + v;
  return text;
}

Step status(std::chrono::milliseconds at, const char* s) { return {at, Act::Status, s}; }
Step status_of(std::chrono::milliseconds at, const char* s, const char* date) { return {at, Act::Status, s, date}; }
// A status on the asset's channel, the board's second.
Step on_asset(std::chrono::milliseconds at, const char* s, const char* date = kDate) {
  return {at, Act::Status, s, date, "private-p.s"};
}
// The same message on both of the board's channels, 50 ms apart, as the cloud sends it to each.
std::vector<Step> on_both_channels(std::chrono::milliseconds at, const char* s) {
  return {{at, Act::Status, s}, {at + 50ms, Act::Status, s, kDate, "private-p.s"}};
}
std::vector<Step> steps_of(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}
Step location(std::chrono::milliseconds at, const char* amount) { return {at, Act::Location, amount}; }
Step end(std::chrono::milliseconds at, Act how) { return {at, how, ""}; }

// Syncing, Success, then the connection ends `how`: the Success the pace holds is written all the same.
Row syncing_success_then(const char* name, Act how) {
  return {name,
          {status(0ms, "Syncing"), status(100ms, "Success"), end(400ms, how)},
          "CLOUD_SYNC_STATUS",
          "Success",
          {"Syncing", "Success"},
          0,
          10s};
}

// clang-format off
const Row kRows[] = {
    syncing_success_then("SyncingSuccessThenADrop", Act::Drop),
    syncing_success_then("SyncingSuccessThenACleanClose", Act::Close),
    syncing_success_then("SyncingSuccessThenASignOut", Act::SignOut),
    {"FailedSuccessThenADrop",
     {status(0ms, "Failed"), status(500ms, "Success"), end(700ms, Act::Drop)},
     "CLOUD_SYNC_STATUS", "Success", {"Failed", "Success"}, 1, 10s},
    {"SyncingTwiceNineSecondsApart",
     {status(0ms, "Syncing"), status(9900ms, "Syncing")},
     "CLOUD_SYNC_STATUS", "Syncing", {"Syncing", "Syncing"}, 0, 20s},
    // Two failures of the cloud (each with its own date): two retries.
    {"FailedTwiceThreeSecondsApart",
     {status(0ms, "Failed"), status_of(3000ms, "Failed", kLaterDate)},
     "CLOUD_SYNC_STATUS", "Failed", {"Failed", "Failed"}, 2, 20s, Writes::Exactly},
    {"SyncingFailedSyncingWithinASecond",
     {status(0ms, "Syncing"), status(100ms, "Failed"), status(200ms, "Syncing")},
     "CLOUD_SYNC_STATUS", "Syncing", {"Syncing", "Failed", "Syncing"}, 1, 10s, Writes::Exactly},
    // The same Failed again (a resend, while the first is just written) is one failure: one retry;
    // a later failure still gets the second.
    {"AFailedResentIsOneFailure",
     {status(0ms, "Syncing"), status(1500ms, "Failed"), status(1700ms, "Failed"), status(1900ms, "Success"),
      status_of(6000ms, "Failed", kLaterDate)},
     "CLOUD_SYNC_STATUS", "Failed", {"Syncing", "Failed", "Success", "Failed"}, 2, 20s, Writes::Exactly},
    // Every status on both channels: each failure written once; a Success repeated is written
    // again as a beat, 10 s after the first.
    {"EveryStatusOnBothChannels",
     steps_of({on_both_channels(0ms, "Syncing"), on_both_channels(1500ms, "Failed"),
               on_both_channels(3000ms, "Success")}),
     "CLOUD_SYNC_STATUS", "Success", {"Syncing", "Failed", "Success", "Success"}, 1, 25s, Writes::Exactly},
    // The copy comes after another message of the user's channel (statuses 30 ms apart, the asset's
    // channel 50 ms behind): still one failure, one retry.
    {"EveryStatusOnBothChannelsInterleaved",
     {status(0ms, "Syncing"), status(30ms, "Failed"), on_asset(50ms, "Syncing"), status(60ms, "Success"),
      on_asset(80ms, "Failed"), on_asset(110ms, "Success")},
     "CLOUD_SYNC_STATUS", "Success", {"Syncing", "Failed", "Success"}, 1, 12s, Writes::Exactly},
    // The asset's channel two seconds behind: its Syncing is news (written), its Failed a copy, its
    // Success a beat (written 10 s after the first).
    {"TheAssetChannelTwoSecondsBehind",
     {status(0ms, "Syncing"), status(1500ms, "Failed"), on_asset(2000ms, "Syncing"), status(3000ms, "Success"),
      on_asset(3500ms, "Failed"), on_asset(5000ms, "Success")},
     "CLOUD_SYNC_STATUS", "Success", {"Syncing", "Failed", "Syncing", "Success", "Success"}, 1, 25s,
     Writes::Exactly},
    // Two failures of the cloud, each copied after both: two failures, two retries (not four).
    {"TwoFailuresEachCopiedLater",
     {status_of(0ms, "Failed", kDate), status_of(20ms, "Failed", kLaterDate), on_asset(50ms, "Failed", kDate),
      on_asset(70ms, "Failed", kLaterDate)},
     "CLOUD_SYNC_STATUS", "Failed", {"Failed", "Failed"}, 2, 12s, Writes::Exactly},
    // Failed, Syncing, Failed with one date on each channel: two failures (each copy matches one).
    {"FailedSyncingFailedOnBothChannels",
     steps_of({on_both_channels(0ms, "Failed"), on_both_channels(250ms, "Syncing"), on_both_channels(500ms, "Failed")}),
     "CLOUD_SYNC_STATUS", "Failed", {"Failed", "Syncing", "Failed"}, 2, 15s, Writes::Exactly},
    {"SyncingFailedSyncingPartialSyncing",
     {status(0ms, "Syncing"), status(200ms, "Failed"), status(400ms, "Syncing"), status(600ms, "Partial"),
      status(800ms, "Syncing")},
     "CLOUD_SYNC_STATUS", "Syncing", {"Syncing", "Failed", "Syncing", "Partial", "Syncing"}, 2, 15s,
     Writes::Exactly},
    // A failure after another status is never a resend, even with the same date.
    {"FailedSyncingFailed",
     {status(0ms, "Failed"), status(250ms, "Syncing"), status(500ms, "Failed")},
     "CLOUD_SYNC_STATUS", "Failed", {"Failed", "Syncing", "Failed"}, 2, 15s, Writes::Exactly},
    // Told to end, eventrelay writes what its pace holds before it goes.
    {"SyncingSuccessThenAStop",
     {status(0ms, "Syncing"), status(80ms, "Success"), end(400ms, Act::Stop)},
     "CLOUD_SYNC_STATUS", "Success", {"Syncing", "Success"}, 0, 10s, Writes::Exactly},
    {"SyncingFailedSuccessThenAStop",
     {status(0ms, "Syncing"), status(80ms, "Failed"), status(160ms, "Success"), end(400ms, Act::Stop)},
     "CLOUD_SYNC_STATUS", "Success", {"Syncing", "Failed", "Success"}, 1, 10s, Writes::Exactly},
    // The held writes are spaced, so farmmirror sees the Failed before the Syncing after it.
    {"SyncingFailedSyncingThenAStop",
     {status(0ms, "Syncing"), status(50ms, "Failed"), status(100ms, "Syncing"), end(300ms, Act::Stop)},
     "CLOUD_SYNC_STATUS", "Syncing", {"Syncing", "Failed", "Syncing"}, 1, 10s, Writes::Exactly},
    {"ALocationThenADrop",
     {location(0ms, "1.5"), location(100ms, "2.5"), end(300ms, Act::Drop)},
     "ASSET_LOCATIONS", R"("amount":2.5,)", {R"("amount":1.5,)", R"("amount":2.5,)"}, 0, 10s},
    {"LocationsThenAStop",
     {location(0ms, "1.5"), location(100ms, "2.5"), end(300ms, Act::Stop)},
     "ASSET_LOCATIONS", R"("amount":2.5,)", {R"("amount":1.5,)", R"("amount":2.5,)"}, 0, 10s, Writes::Exactly},
};
// clang-format on

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PaceDelivery : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(PaceDelivery, WhatThePaceHoldsIsWrittenByTheDeadline) {
  const Row& row = GetParam();
  RelayBoard board;
  board.farm.route("GET", "/api/cloud/sync-status", ScriptedReply::with(200, "{}"));
  board.farm.route("POST", "/api/cloud/sync-status/updated", ScriptedReply::with(200, "{}"));
  board.sign_in();
  auto relay = board.box.start(RelayBoard::program());
  auto mirror = board.box.start(built_program("farmmirror/farmmirror"));
  const auto mirror_log = [&] { return read_or_empty(board.logs / "tarn_cloud_sync" / "main.log"); };
  ASSERT_TRUE(eventually([&] {
    for (const auto& frame : board.channel->received())
      if (frame.find("private-p.s") != std::string::npos) return true;
    return false;
  })) << relay->stderr_so_far();
  ASSERT_TRUE(eventually([&] { return mirror_log().find("Working directory") != std::string::npos; }))
      << mirror->stderr_so_far();
  SetMonitor writes(board.box, row.key);

  std::optional<ProcessResult> stopped;
  std::string held_at_stop;  // the key's value once the stopped relay has ended
  const auto start = std::chrono::steady_clock::now();
  for (const Step& step : row.steps) {
    std::this_thread::sleep_until(start + step.at);
    switch (step.act) {
      case Act::Status:
        board.channel->send_event("sync-status-message", step.channel, status_data(step.value, step.date));
        break;
      case Act::Location:
        board.channel->send_event("location-message", "private-p", location_data(step.value));
        break;
      case Act::Drop:
        board.channel->drop();
        break;
      case Act::Close:
        board.channel->close();
        break;
      case Act::SignOut:
        board.redis.command({"SET", "CLOUD_SUBSCRIPTION_ACTIVE", "false"});
        break;
      case Act::Stop: {
        const auto signalled = std::chrono::steady_clock::now();
        relay->send_signal(SIGTERM);
        stopped = relay->wait(10s);
        held_at_stop = board.redis.command({"GET", row.key});
        std::cout << row.name << ": ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled)
                         .count()
                  << " ms after SIGTERM\n";
        break;
      }
    }
  }
  const auto left =
      row.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto retries = [&] { return board.farm.requests_for("GET", "/api/cloud/sync").size(); };
  const auto retries_given = [&] {
    if (row.retries == kAnyRetries) return true;
    return row.how == Writes::Exactly ? retries() == row.retries : retries() >= row.retries;
  };
  const auto writes_given = [&] {
    const auto seen = writes.values();
    if (row.how == Writes::InOrder) return in_order(seen, row.writes);
    if (seen.size() != row.writes.size()) return false;
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i].find(row.writes[i]) == std::string::npos) return false;
    return true;
  };
  EXPECT_TRUE(eventually(
      [&] {
        const auto seen = writes.values();
        return writes_given() && !seen.empty() && seen.back().find(row.last) != std::string::npos && retries_given();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(left)))
      << "writes: " << joined(writes.values()) << "; retries: " << retries() << "\n"
      << read_or_empty(board.main_log()) << mirror_log();
  if (row.how == Writes::Exactly) {
    // Exactly these, and nothing after them: a copy written as a second failure comes a pace later.
    std::this_thread::sleep_until(start + row.deadline);
    EXPECT_TRUE(writes_given() && retries_given())
        << "by the deadline, writes: " << joined(writes.values()) << "; retries: " << retries();
  }
  if (stopped) {
    // Ended by the signal, as before, and only after what it held was in Redis.
    EXPECT_EQ(stopped->signal, SIGTERM) << stopped->stderr_text;
    EXPECT_NE(held_at_stop.find(row.key == "ASSET_LOCATIONS" ? R"(\"amount\":2.5,)" : row.last), std::string::npos)
        << held_at_stop;
  }
  EXPECT_NE(board.redis.command({"GET", row.key}).find(row.key == "ASSET_LOCATIONS" ? R"(\"amount\":2.5,)" : row.last),
            std::string::npos);
  EXPECT_EQ(mirror_log().find("max retries exceeded"), std::string::npos) << mirror_log();
}

// Told to end while Redis does not answer, eventrelay still ends by the signal: the held writes
// get their second and no more.
TEST(PaceDeliveryStop, AStopEndsWhenRedisDoesNotAnswer) {
  RelayBoard board;
  board.sign_in();
  auto relay = board.box.start(RelayBoard::program());
  ASSERT_TRUE(eventually([&] {
    for (const auto& frame : board.channel->received())
      if (frame.find("private-p.s") != std::string::npos) return true;
    return false;
  })) << relay->stderr_so_far();
  board.channel->send_event("sync-status-message", "private-p", status_data("Syncing"));
  ASSERT_TRUE(eventually([&] {
    return board.redis.command({"GET", "CLOUD_SYNC_STATUS"}).find("Syncing") != std::string::npos;
  }));
  board.channel->send_event("sync-status-message", "private-p", status_data("Success"));  // held by the pace
  ASSERT_TRUE(
      eventually([&] { return read_or_empty(board.main_log()).find("Sync Status: Success") != std::string::npos; }));
  ::kill(board.redis.pid(), SIGSTOP);
  const auto signalled = std::chrono::steady_clock::now();
  relay->send_signal(SIGTERM);
  const ProcessResult ended = relay->wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ::kill(board.redis.pid(), SIGCONT);
  std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM, Redis stopped\n";
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.signal, SIGTERM) << ended.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(Rows, PaceDelivery, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row_info) {
                           return std::string(row_info.param.name);
                         });

}  // namespace pace_delivery_test

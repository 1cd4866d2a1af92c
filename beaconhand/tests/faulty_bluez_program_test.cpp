// labels: program beaconhand
// cost: 120
// shards: 2
// The built beaconhand against a BlueZ that misbehaves on the private bus (FakeBluez's faults):
// what it does to the process's log, its calls to BlueZ, its memory, and whether the beacon comes
// back once BlueZ is sane again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "beaconhand/tests/beacon_board.hpp"
#include "testing/program_output.hpp"

namespace faulty_bluez_program_test {

using namespace vardel::testing;
using namespace std::chrono_literals;
using namespace beacon_board;
using ::testing::HasSubstr;
using Answer = FakeBluez::Answer;
using Flood = FakeBluez::Flood;

namespace {

// The lines of the log that hold `text`, not counting the repeat rule's count lines.
std::size_t lines_with(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    const std::string_view line(log.data() + pos, nl - pos);
    if (line.find(text) != std::string_view::npos && line.find("(repeated ") == std::string_view::npos) ++n;
    pos = nl + 1;
  }
  return n;
}

// The end of a log, for a failure's message (a line may quote megabytes).
std::string tail(const std::string& log) { return log.size() <= 2000 ? log : "..." + log.substr(log.size() - 2000); }

std::size_t register_calls(const FakeBluez& bluez) {
  std::size_t n = 0;
  for (const auto& e : bluez.events()) n += e.kind == Event::Kind::Register ? 1 : 0;
  return n;
}

// The sanitizer's allocator keeps what is freed in quarantine, where it stays resident: without it
// the RSS shows what is held.
ProcessOptions without_quarantine() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {.env = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}}};
}

constexpr auto kFaultSpan = 10s;

}  // namespace

// A BlueZ that fails every registration, for as long as it likes: the failure is said once (a
// peer's long message only as a short preview), the registration is tried again after waits that
// double (1 s, 2 s, 4 s, ...), not every second, and once BlueZ takes registrations again the
// beacon advertises.
struct FailingBluez {
  const char* name;
  Answer answer;
  std::size_t message_bytes;  // Refuse: the length of the error's message (0: BlueZ's own)
  const char* line;           // the beacon's line for it
};

class FailingBluezTest : public ::testing::TestWithParam<FailingBluez> {};

TEST_P(FailingBluezTest, IsSaidOnceAndTriedAgainAfterGrowingWaits) {
  const FailingBluez& peer = GetParam();
  Board board;
  auto child = board.start_advertising(Answer::Accept);
  ASSERT_TRUE(child);
  if (peer.message_bytes > 0) {
    board.bluez->set_refusal("org.bluez.Error.Failed", std::string(peer.message_bytes, 'x'));
  }
  board.bluez->set_answer(peer.answer);
  const std::size_t calls_before = register_calls(*board.bluez);
  const auto log_before = fs::file_size(board.main_log());
  // A new weight: the advertisement is withdrawn and a new one asked for.
  board.redis->command({"SET", "WEIGHT_EMA", "2000.0"});
  ASSERT_TRUE(eventually([&] { return lines_with(read_or_empty(board.main_log()), peer.line) >= 1; }))
      << tail(read_or_empty(board.main_log()));
  std::this_thread::sleep_for(kFaultSpan);

  const std::string log = read_file(board.main_log());
  const std::size_t attempts = register_calls(*board.bluez) - calls_before;
  // Every second for 10 s would be 10 or 11; waits of 1, 2, 4 and 8 s leave at most 5.
  EXPECT_LE(attempts, 5u) << tail(log);
  EXPECT_GE(attempts, 2u) << tail(log);
  EXPECT_EQ(lines_with(log, peer.line), 1u) << tail(log);
  // The preview of a long message: the log grows by a few lines, not by the message.
  EXPECT_LT(fs::file_size(board.main_log()) - log_before, 16u * 1024u);
  if (peer.message_bytes > 0) {
    EXPECT_THAT(log, HasSubstr("org.bluez.Error.Failed: " + std::string(200, 'x') + "...\n"));
  }
  EXPECT_TRUE(alive(child->pid()));

  board.bluez->set_answer(Answer::Accept);
  const std::size_t accepted = registrations(board.bluez->events()).size();
  EXPECT_TRUE(eventually([&] { return registrations(board.bluez->events()).size() > accepted; }))
      << "the beacon never came back";
  EXPECT_TRUE(alive(child->pid()));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FailingBluezTest,
    ::testing::Values(
        FailingBluez{"Refuses", Answer::Refuse, 0, "Failed to start BLE advertisement: "},
        FailingBluez{"RefusesWithAFourMiBMessage", Answer::Refuse, 4u << 20, "Failed to start BLE advertisement: "},
        FailingBluez{"DropsEachAdvertisementAtOnce", Answer::AcceptThenRelease, 0, "BLE advertisement dropped: "}),
    [](const ::testing::TestParamInfo<FailingBluez>& param) { return std::string(param.param.name); });

// A BlueZ that floods: messages as fast as the bus takes them, for 10 s, while the beacon
// advertises or while its registration waits for an answer that never comes. The beacon's memory
// stays where it was, it writes at most one line, and messages that only pretend BlueZ left do not
// take its advertisement away.
struct FloodingBluez {
  const char* name;
  Answer answer;  // Never: the registration stays in flight through the flood
  Flood flood;
  std::size_t max_registrations;  // accepted, over the whole test
};

class FloodingBluezTest : public ::testing::TestWithParam<FloodingBluez> {};

TEST_P(FloodingBluezTest, CostsNeitherMemoryNorLines) {
  const FloodingBluez& peer = GetParam();
  Board board;
  auto child =
      board.start_advertising(peer.answer == Answer::Never ? Answer::Accept : peer.answer, without_quarantine());
  ASSERT_TRUE(child);
  if (peer.answer == Answer::Never) {
    // The next registration stays in flight (for its 120 s) through the flood.
    board.bluez->set_answer(Answer::Never);
    const std::size_t calls = register_calls(*board.bluez);
    board.redis->command({"SET", "WEIGHT_EMA", "2000.0"});
    ASSERT_TRUE(board.bluez->wait_for([&](const auto& events) { return events.size() > calls; }, 15s));
  }
  std::this_thread::sleep_for(1s);
  const long rss_before = status_kib(child->pid(), "VmRSS");
  board.bluez->set_flood(peer.flood);
  std::this_thread::sleep_for(kFaultSpan);
  const long rss_after = status_kib(child->pid(), "VmRSS");
  board.bluez->set_flood(Flood::None);
  const std::size_t sent = board.bluez->flood_sent();
  std::printf("%s: %zu messages in %lld s, beaconhand VmRSS %ld -> %ld KiB\n", peer.name, sent,
              static_cast<long long>(kFaultSpan.count()), rss_before, rss_after);
  EXPECT_GT(sent, 1000u);
  // The flood's calls ask for no answer: an answer to each piles up in the beacon's outgoing queue
  // as fast as the peer sends (the bus refuses such answers, and says so on its standard error).
  const std::string bus_said = board.daemon->stderr_so_far();
  EXPECT_EQ(bus_said.find("Rejected send message"), std::string::npos) << bus_said.substr(0, 1000);
  ASSERT_TRUE(alive(child->pid())) << child->stderr_so_far();
  EXPECT_LT(rss_after - rss_before, 16L * 1024L);

  const std::string log = read_file(board.main_log());
  EXPECT_LE(lines_with(log, "BLE advertisement dropped"), 1u) << tail(log);
  EXPECT_LE(registrations(board.bluez->events()).size(), peer.max_registrations);
  if (peer.answer != Answer::Never) {
    // The beacon still serves: a new weight reaches BlueZ.
    board.bluez->set_answer(Answer::Accept);
    const std::size_t accepted = registrations(board.bluez->events()).size();
    board.redis->command({"SET", "WEIGHT_EMA", "3000.0"});
    EXPECT_TRUE(eventually([&] { return registrations(board.bluez->events()).size() > accepted; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FloodingBluezTest,
    ::testing::Values(
        // Signals nobody asked for: the bus keeps them from the beacon.
        FloodingBluez{"BroadcastSignals", Answer::Accept, Flood::BroadcastSignals, 1},
        // Sent to the beacon itself, among them a NameOwnerChanged that is not the bus's.
        FloodingBluez{"MessagesToTheBeacon", Answer::Accept, Flood::ToCaller, 1},
        // Release after Release on the advertisement: it is gone once, registered again after
        // growing waits.
        FloodingBluez{"ReleaseCalls", Answer::Accept, Flood::ReleaseCalls, 6},
        // ... and on the one whose registration is still waiting for its answer.
        FloodingBluez{"ReleaseCallsWhileARegistrationWaits", Answer::Never, Flood::ReleaseCalls, 1}),
    [](const ::testing::TestParamInfo<FloodingBluez>& param) { return std::string(param.param.name); });

// A success answer of the wrong signature and 8 MiB: taken as the success it says it is (BlueZ's
// own answer carries nothing), once, and its memory is given back.
TEST(FaultyBluezProgram, AHugeOddSuccessAnswerIsTakenOnceAndLeavesNothingBehind) {
  Board board;
  auto child = board.start_advertising(Answer::Accept, without_quarantine());
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(1s);
  const long rss_before = status_kib(child->pid(), "VmRSS");
  board.bluez->set_odd_reply_size(8u << 20);
  board.bluez->set_answer(Answer::Odd);
  board.redis->command({"SET", "WEIGHT_EMA", "2000.0"});
  // Taken: the beacon's TRACE line says so (BlueZ records the call before it answers).
  ASSERT_TRUE(
      eventually([&] { return lines_with(read_or_empty(board.main_log()), "Trevik BLE broadcast updated") >= 2; }));
  std::this_thread::sleep_for(1s);
  const long rss_after = status_kib(child->pid(), "VmRSS");
  std::printf("odd 8 MiB success answer: beaconhand VmRSS %ld -> %ld KiB\n", rss_before, rss_after);
  EXPECT_EQ(registrations(board.bluez->events()).size(), 2u);
  EXPECT_LT(rss_after - rss_before, 16L * 1024L);
  EXPECT_TRUE(alive(child->pid()));
}

}  // namespace faulty_bluez_program_test

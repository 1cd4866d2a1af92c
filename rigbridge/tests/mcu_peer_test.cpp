// labels: program rigbridge
// cost: 90
// shards: 3

// The unmodified rigbridge against an MCU that misbehaves for good (mcu-sim's --fault): a frame that
// comes in every exchange, a link fault that never ends. What the MCU repeats is said once (its line
// as worded, then one count a minute) and written to Redis once; a link that delivers nothing while
// the MCU still acknowledges is said, and the weighing shows its cells offline.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rigbridge/tests/rigbridge_board.hpp"
#include "testing/program_output.hpp"
#include "testing/redis_server.hpp"

namespace vardel::rigbridge::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// How long the test watches the program once the fault has been said: far less than the repeat
// rule's minute, far more than the hundreds of exchanges a second that repeat the fault.
constexpr auto kWatch = 5s;

// The commands Redis served while `span` passed, one MONITOR line each
// (`+1702723200.123456 [0 127.0.0.1:43210] "SET" "MCU_UNIQUE_ID" "\"...\""`).
std::vector<std::string> monitored(const testing::Sandbox& box, std::chrono::milliseconds span) {
  return box.inside([span] {
    std::vector<std::string> lines;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6379);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return lines;
    }
    const timeval poll{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &poll, sizeof poll);
    const char monitor[] = "MONITOR\r\n";
    std::string text;
    if (::send(fd, monitor, std::strlen(monitor), MSG_NOSIGNAL) > 0) {
      const auto until = std::chrono::steady_clock::now() + span;
      char buffer[65536];
      while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  });
}

// The writes of `key` among the monitored commands (SET, or MSET with the key among others).
std::size_t writes_of(const std::vector<std::string>& commands, const std::string& key) {
  std::size_t n = 0;
  for (const auto& line : commands) {
    const bool write = line.find("] \"SET\" ") != std::string::npos || line.find("] \"MSET\" ") != std::string::npos;
    if (write && line.find("\"" + key + "\"") != std::string::npos) ++n;
  }
  return n;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The line of main.log that holds `what` first, whole.
std::string line_with(const std::string& text, const std::string& what) {
  const auto at = text.find(what);
  if (at == std::string::npos) return {};
  const auto begin = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     (end == std::string::npos ? text.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

constexpr const char* kStarved = "MCU acknowledges, but none of its packets has been taken for 1 s";

struct PeerCase {
  const char* name;
  std::vector<std::string> mcu_sim;  // its arguments
  const char* line;                  // what the fault makes rigbridge say
  const char* key = nullptr;         // the parameter the fault would write again and again
  bool starves = false;              // nothing reaches the tasks while the MCU acknowledges
  std::size_t written = 1;           // its lines written as worded before the rest are counted
  const char* also = nullptr;        // another line of the fault, said once before the watch
};

void PrintTo(const PeerCase& c, std::ostream* out) { *out << c.name; }

class McuPeer : public ::testing::TestWithParam<PeerCase> {};

// Four CANopen cells are online when the firmware starts to misbehave (held faults begin at SIGHUP).
TEST_P(McuPeer, ARepeatedFaultIsSaidOnceAndWrittenOnce) {
  const PeerCase& c = GetParam();
  Board board;
  auto& redis = board.box.start_redis();
  board.box.http_peer(7650);
  ASSERT_NO_FATAL_FAILURE(seed_development_settings(redis));
  auto sim = board.start_mcu_sim(c.mcu_sim);
  // A second without an acknowledgement ends the link: on a saturated machine that is no fault of
  // the MCU's, and the faults here all acknowledge.
  auto rig = board.start_rigbridge({{"spi_ack_timeout_us", "10000000"}});
  const auto get = [&](const char* key) { return redis.command({"GET", key}); };

  if (c.starves) {
    ASSERT_TRUE(testing::eventually([&] {
      return get("LOADCELLS_ONLINE").find("[true,true,true,true]") != std::string::npos;
    })) << get("LOADCELLS_ONLINE")
        << testing::read_or_empty(board.main_log());
    sim->send_signal(SIGHUP);
    ASSERT_TRUE(sim->wait_for_output(
        [](const std::string& out, const std::string&) { return out.find("faults begin") != std::string::npos; }));
  }
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_or_empty(board.main_log()).find(c.line) != std::string::npos;
  })) << testing::read_or_empty(board.main_log());

  // A fault of several texts (a value that changes, states that take turns) says its first few.
  ASSERT_TRUE(testing::eventually([&] {
    const std::string log = testing::read_or_empty(board.main_log());
    return occurrences(log, c.line) >= c.written && (c.also == nullptr || log.find(c.also) != std::string::npos);
  })) << testing::read_or_empty(board.main_log());

  // The line goes out before its value is written: the first write is not the one watched for.
  if (c.key != nullptr) {
    ASSERT_TRUE(testing::eventually([&] { return redis.command({"EXISTS", c.key}) == ":1\r\n"; })) << c.key;
  }
  const std::string before = testing::read_or_empty(board.main_log());
  const auto commands = monitored(board.box, kWatch);
  const std::string after = testing::read_or_empty(board.main_log());
  EXPECT_EQ(occurrences(after, c.line) - occurrences(before, c.line), 0u)
      << c.line << ": " << occurrences(after, c.line) << " lines in main.log";
  EXPECT_LT(line_with(after, c.line).size(), 300u) << line_with(after, c.line);
  if (c.key != nullptr) {
    EXPECT_EQ(writes_of(commands, c.key), 0u) << c.key;
  }
  EXPECT_GT(writes_of(commands, "WEIGHT_FSM_STATE"), 0u) << "the weight processor stopped";

  if (c.starves) {
    // The heartbeat still holds (a saturated machine may let it lapse for a moment): the link itself
    // says that nothing comes through it, once, and the weighing shows its cells offline.
    const auto holds = [&](const char* key, const char* text) {
      return testing::eventually([&] { return get(key).find(text) != std::string::npos; }, 20s);
    };
    EXPECT_TRUE(holds("MCU_HEARTBEAT_OK", "true"));
    EXPECT_TRUE(
        testing::eventually([&] { return occurrences(testing::read_or_empty(board.main_log()), kStarved) > 0; }, 20s));
    const std::string log = testing::read_or_empty(board.main_log());
    EXPECT_EQ(occurrences(log, kStarved), 1u) << log;
    EXPECT_TRUE(holds("LOADCELLS_ONLINE", "[false,false,false,false]")) << get("LOADCELLS_ONLINE");
    EXPECT_TRUE(holds("ACTIVE_FAULTS", "LOADCELL_MALFUNCTION")) << get("ACTIVE_FAULTS");
    EXPECT_TRUE(holds("WEIGHT_FSM_STATE", "LoadCellsOffline")) << get("WEIGHT_FSM_STATE");
  }
  EXPECT_THAT(rig->stderr_so_far(), ::testing::Not(HasSubstr("Error:")));
}

INSTANTIATE_TEST_SUITE_P(
    Rigbridge, McuPeer,
    ::testing::Values(PeerCase{"ChipIdInEveryExchange", {"--fault", "chip-id"}, "Unique chip ID: ", "MCU_UNIQUE_ID"},
                      PeerCase{"HardwareVersionInEveryExchange",
                               {"--fault", "hardware-version"},
                               "Controller version: ",
                               "CONTROLLER_VERSION"},
                      // Identity bytes never set, a version read from loose pins: a new text each
                      // time, written (and stored) as it changes, its lines folded into one condition.
                      PeerCase{.name = "ChipIdChangesInEveryExchange",
                               .mcu_sim = {"--fault", "chip-id-changing"},
                               .line = "Unique chip ID: ",
                               .written = 4},
                      PeerCase{.name = "HardwareVersionCycles",
                               .mcu_sim = {"--fault", "hardware-version-cycling"},
                               .line = "Controller version: ",
                               .written = 4},
                      // A heartbeat counter that stands still every other second: OK and timed out
                      // in turn, one condition: each state written once, the rest counted.
                      PeerCase{.name = "HeartbeatFlaps",
                               .mcu_sim = {"--fault", "heartbeat-flap"},
                               .line = "MCU heartbeat ",
                               .written = 2,
                               .also = "MCU heartbeat timed out"},
                      // Nodes 5 to 9 answer while LOADCELL_COUNT is 4: five texts of one line,
                      // the first four written, the fifth counted with the rest.
                      PeerCase{.name = "CanOpenCellPastTheCount",
                               .mcu_sim = {"--loadcells", "canopen:9"},
                               .line = "Ignoring CAN message from DLC ",
                               .written = 4},
                      PeerCase{"PacketChecksumsWrong",
                               {"--loadcells", "canopen:4", "--fault", "checksum", "--faults-held"},
                               "Discarding incoming SPI buffer because checksum is incorrect",
                               nullptr,
                               true},
                      PeerCase{"RollCountRepeated",
                               {"--loadcells", "canopen:4", "--fault", "duplicate", "--faults-held"},
                               "Ignoring duplicate buffer with roll count",
                               nullptr,
                               true},
                      PeerCase{"UnknownPacketType",
                               {"--loadcells", "canopen:4", "--fault", "unknown-type", "--faults-held"},
                               "Unknown command: 66",
                               nullptr,
                               true}),
    [](const ::testing::TestParamInfo<PeerCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vardel::rigbridge::test

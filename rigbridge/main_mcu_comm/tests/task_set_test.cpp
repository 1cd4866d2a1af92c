// labels: integration mcu_tasks
// The MCU task frame over the real SPI link and the simulated MCU, with a real redis-server:
// routing from the link to the tasks, the debug line for unrouted messages, and how the set ends
// (the link's end, a failed dynamic write).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcu_comm/error.hpp"
#include "mcu_comm/mcu_comm.hpp"
#include "rigbridge/main_mcu_comm/routes.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/simulated_mcu.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
using vardel::log::Level;
using vardel::mcu_comm::ChannelFrame;
using vardel::mcu_comm::McuComm;
using vardel::mcu_comm::McuCommSettings;
using vardel::mcu_comm::McuError;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using vardel::testing::SimulatedMcu;
using K = cm::MessageKind;

// What the two recording tasks received (function pointers cannot capture: file-level state).
std::mutex g_mutex;
// Channel and message in order of arrival, guarded by g_mutex. Both vectors outlive a test, so
// they are emptied before the set starts.
std::vector<std::pair<std::uint8_t, cm::Messages>> g_received_a;
std::vector<std::pair<std::uint8_t, cm::Messages>> g_received_b;

// Appends what the route delivers until the route closes, which it reports as an error and not as
// a normal end. `into` must outlive the task; the callers below pass file-level vectors.
asio::awaitable<TaskResult> record(Route route, std::vector<std::pair<std::uint8_t, cm::Messages>>* into) {
  for (;;) {
    auto item = co_await route.recv();
    if (!item) co_return std::unexpected(vardel::async::Error("route closed"));
    // Taken after the co_await, so the mutex is not held while the task is suspended; a wait
    // condition that locks it could otherwise block.
    std::lock_guard lock(g_mutex);
    into->push_back(*item);
  }
}
asio::awaitable<TaskResult> recorder_a(TaskContext, Route route) { return record(std::move(route), &g_received_a); }
asio::awaitable<TaskResult> recorder_b(TaskContext, Route route) { return record(std::move(route), &g_received_b); }

// Hands one write to the dynamic-task runner, then waits for ever: the write's failure must end the set.
asio::awaitable<TaskResult> failing_writer(TaskContext context) {
  if (auto spawned = context.dynamic_tasks.spawn(context.store.set(params::MCU_UNIQUE_ID, std::string("x")));
      !spawned) {
    co_return std::unexpected(vardel::async::Error::from(spawned.error()));
  }
  // A timer at time_point::max() does not expire in practice, so this task leaves the wait only by
  // cancellation and cannot be what ends the set.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  co_return TaskResult{};
}

// The last three slots are the filter of a route, the function of a task without a route and the
// function of a task that takes one. These three kinds leave them null.
constexpr Member kSpiReceive{"spi_receive", true, MemberKind::SpiReceive, nullptr, nullptr, nullptr};
constexpr Member kPlaceholder{"placeholder", false, MemberKind::Placeholder, nullptr, nullptr, nullptr};
constexpr Member kRunner{"dynamic task runner", false, MemberKind::DynamicRunner, nullptr, nullptr, nullptr};

bool pto(std::uint8_t, const cm::Messages& m) { return m.is<K::Pto>(); }

constexpr Member kTwoRoutes[] = {
    {"recorder_a", false, MemberKind::Task, pto, nullptr, recorder_a},
    {"recorder_b", false, MemberKind::Task, pto, nullptr, recorder_b},
    kSpiReceive,
    kPlaceholder,
};
// No entry has a filter, so every message that decodes is unrouted.
constexpr Member kReceiveOnly[] = {kSpiReceive, kPlaceholder};
// The writer spawns its write, so this list includes the runner, which the other two lists do
// without.
constexpr Member kFailingWrite[] = {
    kSpiReceive, kRunner, kPlaceholder, {"failing_writer", false, MemberKind::Task, nullptr, failing_writer, nullptr}};

ChannelFrame frame_of(const cm::Messages& m, std::uint8_t channel) { return ChannelFrame{m.encode(), channel}; }

// Each test gets its own simulated MCU, link and harness, but redis-server is shared. The harness
// empties the database, not the server's configuration, so a test has to restore that itself.
class TaskSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    harness_ = std::make_unique<Harness>(*redis_);
    ASSERT_TRUE(harness_->ready());
  }

  // Opens the link over a fresh simulated MCU (no deadline scheduling in tests) and starts the set.
  void start(std::span<const Member> members, McuCommSettings settings = {}) {
    settings.spi_realtime_us = 0;
    auto made = McuComm::make(SimulatedMcu::device(mcu_), settings, "korvalin", "2026.3.1");
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    link_ = std::make_shared<McuComm>(std::move(*made));
    TaskContext context = harness_->context();
    // The harness's context comes with a recording sender and its own heartbeat. Both are replaced
    // before the set starts, so that messages go to the simulated MCU and the heartbeat is the one
    // handshake() reads.
    context.sender = McuCommSender(link_->sender());
    context.heartbeat = link_->heartbeat();
    // take_runner() moves the runner out of the harness, so start() can run once per test. The
    // slot ties the set to stop_ for TearDown.
    set_ = vardel::testing::spawn(harness_->io, run_task_set(link_, context, harness_->take_runner(), members),
                                  stop_.slot());
  }

  bool handshake() {
    return harness_->wait([&] { return link_->heartbeat().is_boot_finished(); });
  }

  void TearDown() override {
    // set_ is null when SetUp or start() failed early. The harness cancels only tasks begun
    // through its own start(), and this set was spawned directly, so it is ended here, while link
    // and loop still exist.
    if (set_ && !set_->finished) {
      stop_.emit(asio::cancellation_type::terminal);
      EXPECT_TRUE(harness_->wait([&] { return set_->finished; })) << "the set did not end when cancelled";
    }
    link_.reset();
    harness_.reset();
  }

  static RedisServer* redis_;
  LogCapture capture_;
  std::unique_ptr<Harness> harness_;
  std::shared_ptr<SimulatedMcu> mcu_ = std::make_shared<SimulatedMcu>();
  std::shared_ptr<McuComm> link_;
  asio::cancellation_signal stop_;
  std::shared_ptr<vardel::testing::Outcome<TaskResult>> set_;
};

RedisServer* TaskSet::redis_ = nullptr;

TEST_F(TaskSet, AMessageThatTwoRoutesAcceptReachesBoth) {
  {
    std::lock_guard lock(g_mutex);
    g_received_a.clear();
    g_received_b.clear();
  }
  start(kTwoRoutes);
  ASSERT_TRUE(handshake());
  const auto message = cm::Messages::make<K::Pto>({.state = true, .speed = 412});
  mcu_->queue_frame(frame_of(message, 3));
  mcu_->queue_frame(frame_of(message, 7));
  ASSERT_TRUE(harness_->wait([&] {
    std::lock_guard lock(g_mutex);
    return g_received_a.size() == 2 && g_received_b.size() == 2;
  }));
  std::lock_guard lock(g_mutex);
  for (const auto* received : {&g_received_a, &g_received_b}) {
    EXPECT_EQ((*received)[0], std::make_pair(std::uint8_t{3}, message));
    EXPECT_EQ((*received)[1], std::make_pair(std::uint8_t{7}, message));
  }
  EXPECT_FALSE(capture_.contains(Level::Debug, kLogTarget, "SPI (3): " + message.debug()));
  EXPECT_FALSE(set_->finished);
}

TEST_F(TaskSet, UnroutedMessagesGiveTheDebugLineUndecodableFramesNone) {
  start(kReceiveOnly);
  ASSERT_TRUE(handshake());
  // A frame outside the message set, then a known message that no task takes.
  const std::uint8_t data[] = {1, 2};
  // Queued ahead of the known message, so that waiting for that one's line gives this frame its
  // turn first.
  mcu_->queue_frame(ChannelFrame{*vardel::utils::CanFrame::make(*vardel::utils::CanId::standard(0x7AB), data), 7});
  const auto message = cm::Messages::make<K::UniqueChipId>({.id = {1, 2, 3, 4, 5, 6, 7, 8}});
  mcu_->queue_frame(frame_of(message, 7));
  const std::string line = "SPI (7): " + message.debug();
  ASSERT_TRUE(harness_->wait([&] { return capture_.contains(Level::Debug, kLogTarget, line); }));
  std::size_t spi_lines = 0;
  // Counts by prefix, whatever the channel: a total of 1 leaves room only for the known message.
  for (const auto& e : capture_.events_for(kLogTarget)) spi_lines += e.message.starts_with("SPI (") ? 1 : 0;
  EXPECT_EQ(spi_lines, 1u);
  EXPECT_FALSE(set_->finished);
}

TEST_F(TaskSet, AnAcknowledgementTimeOutEndsTheSetWithTheLinksError) {
  McuCommSettings settings;
  settings.spi_ack_timeout_us = 300000;
  start(kReceiveOnly, settings);
  ASSERT_TRUE(handshake());
  mcu_->withhold_acks(SimulatedMcu::kForever);
  ASSERT_TRUE(harness_->wait([&] { return set_->finished; }));
  // Two layers: the outer value is missing if the set threw, the inner one is its TaskResult. The
  // error must still hold a McuError, not just its text.
  ASSERT_TRUE(set_->value.has_value()) << "the set threw";
  ASSERT_FALSE(set_->value->has_value());
  const auto* link_error = set_->value->error().get_if<McuError>();
  ASSERT_NE(link_error, nullptr) << set_->value->error().text();
  EXPECT_EQ(link_error->kind(), McuError::Kind::IoError);
  EXPECT_EQ(link_error->io_code(), std::make_error_code(std::errc::connection_reset));
  EXPECT_TRUE(capture_.contains(Level::Error, "mcu_comm", "Acknowledgement timeout"));
}

TEST_F(TaskSet, AFailingSpawnedWriteEndsTheSet) {
  // With a limit of 1 byte and no eviction, Redis refuses commands that would add data, so the SET
  // fails while the connection stays up. The harness has already connected by now.
  redis_->command({"CONFIG", "SET", "maxmemory", "1"});
  redis_->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  start(kFailingWrite);
  const bool ended = harness_->wait([&] { return set_->finished; });
  // Lifts the limit (0 means none) before the assertions: one that fails leaves the test at once,
  // and later tests share this server.
  redis_->command({"CONFIG", "SET", "maxmemory", "0"});
  ASSERT_TRUE(ended);
  ASSERT_TRUE(set_->value.has_value()) << "the set threw";
  ASSERT_FALSE(set_->value->has_value());
  EXPECT_TRUE(set_->value->error().text().starts_with("RedisError: ")) << set_->value->error().text();
}

}  // namespace

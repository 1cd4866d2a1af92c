// labels: integration mcu_status
// environment: DISABLE=mcu_states_to_redis,auto_fold_failed_alarm_raised
// The disable switch and the status tasks, in the task set's own join. DISABLE is read once per
// process, so CTest starts this file's process with it (the environment line above): mcu_states_to_redis is switched
// off, and so (to no effect, it has no switch) is auto_fold_failed_alarm_raised.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

#include "rigbridge/main_mcu_comm/roster.hpp"
#include "rigbridge/main_mcu_comm/service_logic.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "testing/fake_http_peer.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
using vardel::log::Level;
using vardel::testing::FakeHttpPeer;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using K = cm::MessageKind;

TEST(StatusSwitchedOff, ASwitchedOffStatusTaskWritesNothingAndAnUnswitchedAlarmRunsAnyway) {
  ASSERT_STREQ(std::getenv("DISABLE"), "mcu_states_to_redis,auto_fold_failed_alarm_raised")
      << "DISABLE comes from the file's environment line (run it through ctest)";
  RedisServer redis;
  LogCapture capture;
  FakeHttpPeer farm;
  Harness h(redis);
  ASSERT_TRUE(h.ready());

  // The members under test and the runner of their writes, taken from the roster.
  std::vector<Member> members;
  for (const Member& m : roster()) {
    if (m.name == "mcu_states_to_redis" || m.name == "auto_fold_failed_alarm_raised" || m.name == "pto_to_redis" ||
        m.kind == MemberKind::DynamicRunner) {
      members.push_back(m);
    }
  }
  ASSERT_EQ(members.size(), 4u);
  TaskContext context = h.context();
  context.farm_management = std::make_shared<const vardel::api_client::FarmManagementClient>(farm.url());
  boost::asio::cancellation_signal stop;
  auto set = vardel::testing::spawn(h.io, run_task_set(nullptr, context, h.take_runner(), members), stop.slot());
  // The two members that run take their routes once started; a loaded machine may take a while.
  ASSERT_TRUE(h.wait([&] { return h.router->route_count() >= 2; }));

  ASSERT_FALSE(h.router->broadcast(
      7, cm::Messages::make<K::States>({.fold = 1, .pivot = 1, .spout_x = 1, .spout_z = 1, .gate_supervisor = 1})));
  ASSERT_TRUE(h.router->broadcast(7, cm::Messages::make<K::AutoFoldFailed>({.state = true})));
  ASSERT_TRUE(h.router->broadcast(7, cm::Messages::make<K::Pto>({.state = true, .speed = 3})));
  ASSERT_TRUE(h.wait([&] { return h.get(params::PTO_SPEED) == 3.0F; }));
  ASSERT_TRUE(farm.wait_for_requests(1));
  ASSERT_TRUE(h.wait([&] { return h.get(params::AUTO_FOLD_FAILED_ALARM) == true; }));
  EXPECT_EQ(redis.command({"GET", "FOLD_MACHINE_STATE"}), "$-1\r\n");
  EXPECT_EQ(capture.count(Level::Warn, kLogTarget, "Returning early because mcu_states_to_redis is disabled."), 1u);
  EXPECT_EQ(
      capture.count(Level::Warn, kLogTarget, "Returning early because auto_fold_failed_alarm_raised is disabled."), 0u);
  EXPECT_FALSE(set->finished);

  stop.emit(boost::asio::cancellation_type::terminal);
  EXPECT_TRUE(h.wait([&] { return set->finished; }));
}

}  // namespace

// labels: unit models
// What the simulated modem keeps of its calls stays bounded: modem-sim serves ./run.sh for days, so
// only the latest calls are kept as they were made, and the rest is counted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devtools/models/simulated_modem.hpp"

namespace vardel::devtools {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> signal_call(int n) { return {"mmcli", "-J", "-m", std::to_string(n), "--signal-get"}; }

TEST(SimulatedModemBounds, OnlyTheLatestCallsAreKeptAndEveryCallIsCounted) {
  struct Case {
    std::size_t window;
    int made;
    std::vector<std::vector<std::string>> kept;
  };
  const std::vector<Case> cases = {
      {3, 2, {signal_call(0), signal_call(1)}},
      {3, 3, {signal_call(0), signal_call(1), signal_call(2)}},
      {3, 10, {signal_call(7), signal_call(8), signal_call(9)}},
      {0, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "window " << c.window << ", calls " << c.made);
    SimulatedModem modem({}, c.window);
    for (int i = 0; i < c.made; ++i) modem.answer("mmcli", {"-J", "-m", std::to_string(i), "--signal-get"});
    EXPECT_EQ(modem.calls(), c.kept);
    EXPECT_EQ(modem.total_calls(), static_cast<std::size_t>(c.made));
    EXPECT_EQ(modem.call_count(ModemCommand::Signal), static_cast<std::size_t>(c.made));
  }
}

TEST(SimulatedModemBounds, TheDefaultWindowHoldsTheLatestCallsInOrder) {
  SimulatedModem modem;
  const std::size_t made = kModemCallWindow + 50;
  for (std::size_t i = 0; i < made; ++i) modem.answer("nmcli", {"-t", "n", "c"});
  modem.answer("nmcli", {"-t", "monitor"});
  const auto calls = modem.calls();
  ASSERT_EQ(calls.size(), kModemCallWindow);
  EXPECT_THAT(calls.back(), ElementsAre("nmcli", "-t", "monitor"));
  EXPECT_EQ(modem.total_calls(), made + 1);
  EXPECT_EQ(modem.call_count(ModemCommand::NmStatus), made);
}

}  // namespace
}  // namespace vardel::devtools

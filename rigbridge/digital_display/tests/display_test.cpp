// labels: integration display_moisture
// The digital display: the text and frames of each model (pure), and run_display against a real
// redis-server with a recording sender and a short tick.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rigbridge/digital_display/display.hpp"
#include "rigbridge/digital_display/display_task.hpp"
#include "rigbridge/main_mcu_comm/tests/task_harness.hpp"
#include "domain/weight_utils.hpp"

namespace {

using namespace vardel::rigbridge::digital_display;
using namespace vardel::rigbridge::main_mcu_comm::test;
namespace params = vardel::parameter_store::params;
using vardel::utils::DisplayUnit;
using K = cm::MessageKind;

TEST(DisplayText, EachUnitHasItsForm) {
  struct Case {
    DisplayUnit unit;
    float value;
    std::string text;
  };
  // The rows cover both notations. 1234567.5 keeps one decimal because that makes exactly eight
  // digits, 1e10 is too long at any setting and takes the shortest form, and 3.0 loses both its
  // zeros and its point. 0.000015 goes through the branch that puts zeros after "0.", 1520.5
  // through the one that splits the digits.
  const std::vector<Case> cases = {
      {DisplayUnit::Kilograms, 1520.0F, "1520"},
      {DisplayUnit::Pounds, 1520.5F, "1520.5"},
      {DisplayUnit::Kilograms, -3.0F, "-3"},
      {DisplayUnit::Tonnes, 2.5F, "2.5"},
      {DisplayUnit::Tonnes, 3.0F, "3"},
      {DisplayUnit::CubicMetres, 12.345F, "12.345"},
      {DisplayUnit::Tonnes, 123456.75F, "123456.75"},
      {DisplayUnit::Tonnes, 1234567.5F, "1234567.5"},
      {DisplayUnit::Tonnes, 1e10F, "10000000000"},
      // Large values: the fewest digits that read back as the same float, padded with zeros, no
      // exponent (not the float's exact expansion, 123456792 and 100000002004087734272).
      {DisplayUnit::Kilograms, 123456790.0F, "123456790"},
      {DisplayUnit::Kilograms, 1e20F, "100000000000000000000"},
      {DisplayUnit::Pounds, -1e20F, "-100000000000000000000"},
      {DisplayUnit::Kilograms, std::numeric_limits<float>::max(), "34028235" + std::string(31, '0')},
      {DisplayUnit::Tonnes, 123456790.0F, "123456790"},
      {DisplayUnit::Kilograms, 16777216.0F, "16777216"},
      {DisplayUnit::Kilograms, 0.000015F, "0.000015"},
      {DisplayUnit::Kilograms, 0.0F, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_weight_data(c.unit, c.value), c.text) << c.value;
}

TEST(DisplayText, PoundsAtStepTenGiveFiveBytesInOneFrame) {
  // 12345.6 is about 27217.4 at 2.20462 pounds per kilogram, and the nearest multiple of ten is
  // 27220.
  const float shown = vardel::utils::convert_and_apply_step_resolution(DisplayUnit::Pounds, 10, 12345.6F, 60.0F);
  EXPECT_EQ(format_weight_data(DisplayUnit::Pounds, shown), "27220");
  const auto frames = dorrow_messages("27220");
  ASSERT_EQ(frames.size(), 1u);
  const auto* text = frames[0].get_if<K::DigitalDisplay>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text->ascii.span().begin(), text->ascii.span().end()), "27220");
}

TEST(DisplayText, LongTextGoesAsABroadcastTransfer) {
  // Nine bytes with the point, one more than a single frame holds. The point does not count
  // towards the eight characters format_weight_data allows, so it can really produce this text.
  const auto frames = dorrow_messages("123456.75");
  ASSERT_EQ(frames.size(), 3u);
  const auto* header = frames[0].get_if<K::DigitalDisplayBamHeader>();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->message_length, 9);
  EXPECT_EQ(header->packets, 2);
  EXPECT_EQ(header->pgn, 0xFE03u);
  EXPECT_EQ(header->reserved, 0xFF);
  EXPECT_EQ(header->od_dummy, 13);
  const auto* first = frames[1].get_if<K::DigitalDisplayBamData>();
  const auto* second = frames[2].get_if<K::DigitalDisplayBamData>();
  // Both pointers are checked before use, since get_if gives null when the frame is of another
  // kind.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sequence_number, 1);
  EXPECT_EQ(first->data, 0x2E'36'35'34'33'32'31ULL);  // "123456." first byte lowest
  EXPECT_EQ(second->sequence_number, 2);
  EXPECT_EQ(second->data, 0x35'37ULL);  // "75" and five zero bytes
}

TEST(DisplayKelvane, WeightsUnitsAndRefusals) {
  struct Case {
    float shown;
    DisplayUnit unit;
    std::uint32_t weight;
    std::uint8_t unit_code;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 2.5 must give 3, where rounding half to even would give 2. 4294967040 is the largest float
  // below 2^32 and has to pass unchanged, while 5e9 is over the limit and gets the same marker as
  // a negative or NaN. Sacks and kilograms both carry code 0.
  const std::vector<Case> cases = {
      {12.345F, DisplayUnit::Tonnes, 12345, 2},
      {80.4F, DisplayUnit::Sacks, 80, 0},
      {2.5F, DisplayUnit::Kilograms, 3, 0},
      {-3.0F, DisplayUnit::Kilograms, 0xFFFFFFFF, 0},
      {std::nanf(""), DisplayUnit::Pounds, 0xFFFFFFFF, 1},
      {inf, DisplayUnit::Kilograms, 0xFFFFFFFF, 0},
      {-0.0F, DisplayUnit::Kilograms, 0, 0},
      {5e9F, DisplayUnit::Kilograms, 0xFFFFFFFF, 0},
      {4294967040.0F, DisplayUnit::Kilograms, 4294967040U, 0},
  };
  for (const auto& c : cases) {
    const auto m = kelvane_message(c.shown, c.unit, 1);
    const auto* r = m.get_if<K::BroadcastWeightMovingAvg>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->weight, c.weight) << c.shown;
    EXPECT_EQ(r->unit, c.unit_code) << c.shown;
    EXPECT_EQ(r->display_type, 1);
    EXPECT_EQ(r->reserved, 0xFFFF);
  }
}

class DisplayTask : public HarnessTest {
 protected:
  std::vector<std::pair<std::uint8_t, cm::Messages>> sent() const { return harness_->sent->all(); }
  // The texts shown on the Dorrow display so far (single frames only).
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [channel, m] : sent()) {
      if (const auto* d = m.get_if<K::DigitalDisplay>()) {
        // The channel is checked on every call, so each poll in a wait also verifies all frames
        // recorded so far.
        EXPECT_EQ(channel, 3);
        out.emplace_back(d->ascii.span().begin(), d->ascii.span().end());
      }
    }
    return out;
  }
};

TEST_F(DisplayTask, ZeroUntilAWeightThenOnlyANewWeightChangesTheText) {
  auto task = h().start(run_display_every(h().context(), std::chrono::milliseconds(20)));
  // The short period lets many ticks pass within one wait. Two texts are awaited before any weight
  // is set, so the first can only come from the starting value.
  ASSERT_TRUE(h().wait([&] { return texts().size() >= 2; }));
  EXPECT_EQ(texts()[0], "0");
  EXPECT_EQ(h().sent->count(K::DigitalDisplayTermRes), 1u);
  EXPECT_EQ(sent()[0].second.get_if<K::DigitalDisplayTermRes>()->enable, 0);
  set_outside("WEIGHT_EMA", "1520.0");
  ASSERT_TRUE(h().wait([&] { return texts().back() == "1520"; }));
  set_outside("MASTER_TEMPORARY_TARE_POINT", "500.0");
  // Counted after the tare is written: five more showings give the tare time to be delivered, so
  // an unchanged text means that its delivery alone recomputes nothing.
  const std::size_t before = texts().size();
  ASSERT_TRUE(h().wait([&] { return texts().size() >= before + 5; }));
  EXPECT_EQ(texts().back(), "1520");  // the tare waits for the next weight
  set_outside("WEIGHT_EMA", "1521.0");
  // 1521 less the tare of 500. This also proves that the tare had been taken in, not lost.
  ASSERT_TRUE(h().wait([&] { return texts().back() == "1021"; }));
  // Still one after many ticks: the frame belongs to the start of the task, not to each showing.
  EXPECT_EQ(h().sent->count(K::DigitalDisplayTermRes), 1u);
  EXPECT_FALSE(task->finished);
}

TEST_F(DisplayTask, KelvaneTypeGoesOnChannelsTwoAndThree) {
  // Set before the task starts, so the type is already 2 at the first tick. That is what lets the
  // test expect no Dorrow text at all.
  set_outside("DIGITAL_DISPLAY_TYPE", "2");
  set_outside("MASTER_SELECTED_UNIT", "2");
  set_outside("MASTER_STEP_RESOLUTION", "1");
  auto task = h().start(run_display_every(h().context(), std::chrono::milliseconds(20)));
  // Keeps the sending order and the channel of each record, which the pairwise check below depends
  // on.
  const auto kelvane = [&] {
    std::vector<std::pair<std::uint8_t, cm::BroadcastWeightMovingAvg>> out;
    for (const auto& [channel, m] : sent()) {
      if (const auto* r = m.get_if<K::BroadcastWeightMovingAvg>()) out.emplace_back(channel, *r);
    }
    return out;
  };
  // The unit is in place before the weight comes (the first deliveries come in any order).
  ASSERT_TRUE(h().wait([&] { return !kelvane().empty() && kelvane().back().second.unit == 2; }));
  // In unit 2 (tonnes) 12345 becomes 12.345, and the scaling by 1000 brings the record back to
  // 12345. Were the unit not yet in place, the same number could come from kilograms and prove
  // nothing.
  set_outside("WEIGHT_EMA", "12345.0");
  ASSERT_TRUE(h().wait([&] { return !kelvane().empty() && kelvane().back().second.weight == 12345; }));
  const auto frames = kelvane();
  ASSERT_GE(frames.size(), 2u);
  // An even count relies on both copies being sent in one step. A suspension between the two sends
  // could leave a lone channel 2 frame at the end.
  ASSERT_EQ(frames.size() % 2, 0u);
  for (std::size_t i = 0; i < frames.size(); i += 2) {
    EXPECT_EQ(frames[i].first, 2);
    EXPECT_EQ(frames[i + 1].first, 3);
    // Compares whole records, so weight, unit, display type and reserved bits must all match
    // across the channels.
    EXPECT_EQ(frames[i].second, frames[i + 1].second);
    EXPECT_EQ(frames[i].second.display_type, 2);
  }
  EXPECT_EQ(frames.back().second.unit, 2);
  EXPECT_EQ(texts().size(), 0u);
  // The task loops until it meets an error, so being unfinished shows that it met none.
  EXPECT_FALSE(task->finished);
}

}  // namespace

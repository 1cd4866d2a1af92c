// labels: unit codec
// The MCU parameter identifiers: exactly 118 defined codes, each with its name.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "rigbridge/can_messages/enums.hpp"

namespace {

using namespace vardel::rigbridge::can_messages;
using vardel::utils::CanError;

// The parameter is 32 bits wide so that a code above 0xFFFF reaches the lookup whole instead of
// being cut to 16 bits at this call.
bool valid(std::uint32_t code) { return try_from_code<MicrocontrollerParameterId>(code).has_value(); }

TEST(ParameterIds, EdgesOfTheCodeRanges) {
  for (std::uint32_t code = 1; code <= 4; ++code) EXPECT_TRUE(valid(code)) << code;
  EXPECT_FALSE(valid(0x0000));
  EXPECT_FALSE(valid(0x0005));
  // Ten consecutive codes, 0x587D to 0x5886; the two checks after the loop pin the undefined
  // neighbour on either side.
  for (std::uint32_t code = 0x587D; code <= 0x5886; ++code) EXPECT_TRUE(valid(code)) << std::hex << code;
  EXPECT_FALSE(valid(0x587C));
  EXPECT_FALSE(valid(0x5887));
  EXPECT_TRUE(valid(0xF169));
  EXPECT_EQ(*try_from_code<MicrocontrollerParameterId>(0xF169), MicrocontrollerParameterId::WheelRadius);
  EXPECT_FALSE(valid(0xF16A));
  EXPECT_FALSE(valid(0xFFFF));
  // 0x10001 has the low 16 bits 0x0001, a defined code, so a lookup that narrowed before comparing
  // would wrongly accept it.
  EXPECT_FALSE(valid(0x10000 + 1));  // wider than 16 bits never aliases a code
  EXPECT_EQ(try_from_code<MicrocontrollerParameterId>(0).error(), CanError::invalid_signal_value());
}

// Sweeps the whole 16-bit space, so a code added or dropped anywhere changes the count, even where
// no other test looks.
TEST(ParameterIds, ExactlyOneHundredEighteenCodesWithDistinctNames) {
  std::set<std::string_view> names;
  std::uint32_t count = 0;
  std::uint32_t highest = 0;
  // The counter must be wider than 16 bits: a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would never end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    auto id = try_from_code<MicrocontrollerParameterId>(code);
    if (!id) continue;
    ++count;
    // Codes are visited in ascending order, so the last assignment leaves the highest defined one.
    highest = code;
    EXPECT_EQ(to_code(*id), code);
    const auto name = enum_name(*id);
    EXPECT_FALSE(name.empty()) << code;
    // The set drops repeats, so two codes sharing a name would leave its size below 118.
    names.insert(name);
  }
  EXPECT_EQ(count, 118U);
  EXPECT_EQ(kParameterIdCount, 118U);
  EXPECT_EQ(names.size(), 118U);
  EXPECT_EQ(65536U - count, 65418U);
  EXPECT_EQ(highest, 0xF169U);
}

// Each row is checked from enumerator to code, enumerator to name and code back to enumerator, so
// a swapped pair of codes or names shows up here though the totals of the sweep would still match.
TEST(ParameterIds, CodesAndNamesOfTheSettingsTasks) {
  struct Case {
    std::uint16_t code;
    MicrocontrollerParameterId id;
    std::string_view name;
  };
  const Case cases[] = {
      {0x0001, MicrocontrollerParameterId::PoweredUptime, "PoweredUptime"},
      {0x0004, MicrocontrollerParameterId::AugerUptime, "AugerUptime"},
      {0x14C9, MicrocontrollerParameterId::AutoControlsEnabled, "AutoControlsEnabled"},
      {0x44C1, MicrocontrollerParameterId::FoldAngle, "FoldAngle"},
      {0x4F5D, MicrocontrollerParameterId::GateCloseOverrideDuty, "GateCloseOverrideDuty"},
      {0x558D, MicrocontrollerParameterId::GateSelector, "GateSelector"},
      {0x5769, MicrocontrollerParameterId::GrossWeightState, "GrossWeightState"},
      {0x5885, MicrocontrollerParameterId::HsaYAxisAngleMax, "HsaYAxisAngleMax"},
      {0x5896, MicrocontrollerParameterId::HsaYAxisAngleReverse, "HsaYAxisAngleReverse"},
      {0x86C5, MicrocontrollerParameterId::LoadcellType, "LoadcellType"},
      {0xCA8F, MicrocontrollerParameterId::SteerlockRequestedMode, "SteerlockRequestedMode"},
      {0xD229, MicrocontrollerParameterId::TransportMode, "TransportMode"},
      {0xEC55, MicrocontrollerParameterId::WeightEma, "WeightEma"},
      {0xF169, MicrocontrollerParameterId::WheelRadius, "WheelRadius"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_code(c.id), c.code) << c.name;
    EXPECT_EQ(enum_name(c.id), c.name);
    EXPECT_EQ(*try_from_code<MicrocontrollerParameterId>(c.code), c.id) << c.name;
  }
  // The cast makes a value with no enumerator, and its name must come back empty.
  EXPECT_EQ(enum_name(static_cast<MicrocontrollerParameterId>(0x0005)), "");
}

}  // namespace

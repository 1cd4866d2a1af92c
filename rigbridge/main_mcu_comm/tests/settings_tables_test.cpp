// labels: unit mcu_settings
// The settings tables and their encoding into parameter messages, and the reader of the virtual
// joystick's text: pure, checked against values worked out by hand.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "rigbridge/main_mcu_comm/settings_tables.hpp"

namespace {

using namespace vardel::rigbridge::main_mcu_comm;
namespace cm = vardel::rigbridge::can_messages;
namespace params = vardel::parameter_store::params;
using K = cm::MessageKind;
using Id = cm::MicrocontrollerParameterId;

// ---- tables --------------------------------------------------------------------------------------

TEST(SettingsTables, EachTaskHasItsRowsAndEachRowOneId) {
  // Expected task name and row count, compared by position below, so moving a table fails the test
  // even when its rows are right. The counts add up to the 86 rows checked after the loop; a row
  // added to or taken from a table changes both.
  const std::vector<std::pair<std::string_view, std::size_t>> sizes = {
      {"fold_config_to_mcu", 14},
      {"pivot_config_to_mcu", 9},
      {"spout_config_to_mcu", 13},
      {"auto_controls_config_to_mcu", 3},
      {"auto_controls_config_to_mcu_product_specific", 2},
      {"joystick_config_to_mcu", 4},
      {"hillside_assist_config_to_mcu", 16},
      {"steerlock_config_to_mcu", 2},
      {"wheel_speed_config_to_mcu", 4},
      {"pto_config_to_mcu", 4},
      {"load_sense_config_to_mcu", 2},
      {"loadcell_type_to_mcu", 1},
      {"sys_sample_interval_to_mcu", 1},
      {"gate_config_to_mcu", 8},
      {"gate_config_to_mcu_product_specific", 3},
  };
  // Stops here on a mismatch, because the loop indexes both sequences with the same t.
  ASSERT_EQ(kSettingsTables.size(), sizes.size());
  std::set<std::string_view> parameters;
  std::set<Id> ids;
  std::size_t rows = 0;
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    EXPECT_EQ(kSettingsTables[t].task, sizes[t].first);
    EXPECT_EQ(kSettingsTables[t].rows.size(), sizes[t].second) << sizes[t].first;
    for (const SettingRow& row : kSettingsTables[t].rows) {
      // The sets drop repeats while rows counts each one, so a parameter listed twice shows as the
      // difference between the totals: 86 rows, 85 names.
      parameters.insert(row.name());
      ids.insert(row.id);
      ++rows;
    }
  }
  // One parameter is in two tables (the speed threshold); every other appears once, and a
  // parameter always goes under the same id.
  EXPECT_EQ(rows, 86u);
  EXPECT_EQ(parameters.size(), 85u);
  EXPECT_EQ(ids.size(), 85u);

  // Never sent: the tilt's maximum angle and three more tilt ids, and the hillside switch.
  for (Id never :
       {Id::SpoutTiltAngleMax, Id::SpoutTiltHomeBuffer, Id::SpoutTiltHomeTolerance, Id::SpoutTiltMovementThreshold}) {
    EXPECT_FALSE(ids.contains(never)) << static_cast<int>(never);
  }
  // Checked by name as well as by id, since a row could carry this parameter under a different id
  // and pass the loop above.
  EXPECT_FALSE(parameters.contains(params::SPOUT_TILT_ANGLE_MAX.name()));
  EXPECT_FALSE(parameters.contains(params::HSA_ENABLED.name()));
}

TEST(SettingsTables, RowsKeepTheirWatchOrder) {
  // Spot checks of order against the hand-written tables (first and last rows, the odd ones).
  EXPECT_EQ(settings_tables::kFold.front().name(), "FOLD_ANGLE_MIN");
  EXPECT_EQ(settings_tables::kFold.back().id, Id::FoldUnfoldThreshold);
  EXPECT_EQ(settings_tables::kPivot.front().name(), "PIVOT_ANGLE_MAX");
  EXPECT_EQ(settings_tables::kHillsideAssist.front().id, Id::HsaEmaAlpha);
  EXPECT_EQ(settings_tables::kHillsideAssist.back().name(), "HSA_Y_AXIS_ANGLE_REVERSE");
  EXPECT_EQ(settings_tables::kGate[3].name(), "GATE_OPEN_LIMIT");
  EXPECT_EQ(settings_tables::kGate.back().id, Id::GateCloseOverrideDuty);
  // The last rows here and in kAutoControlsProductSpecific share this id. They are the repeated
  // row that makes 86 rows out of 85 ids.
  EXPECT_EQ(settings_tables::kGateProductSpecific.back().id, Id::AutoGateCloseSpeedThreshold);
  EXPECT_EQ(settings_tables::kAutoControlsProductSpecific.back().id, Id::AutoGateCloseSpeedThreshold);
}

// ---- encoding ------------------------------------------------------------------------------------

struct Single {
  const char* what;
  // The type held here, not the parameter id, decides the message kind: a bool gives Parameter8,
  // while a float, int32 or uint32 gives Parameter32.
  SettingValue value;
  K kind;
  // Expected param_value as a raw pattern. Comparing bits rather than floats is what tells -0 from
  // 0 and lets a NaN be checked, as a NaN never equals itself.
  std::uint32_t bits;
};

// Floats travel as their IEEE 754 bits and integers as they are. For example -2.5 is -1.25 * 2^1:
// sign 1, exponent 127 + 1 = 128, fraction 0.25, which gives 0xC0200000. The integer 12 stays 12;
// converted to float first it would be 0x41400000.
TEST(EncodeSetting, SingleValuesKeepTheirBits) {
  // The literals are typed on purpose, since each type selects its own encoding. The NaN
  // 0x7FA12345 has its quiet bit clear, so a step that quieted it would send 0x7FE12345 and fail
  // the case.
  const std::vector<Single> cases = {
      {"f32 -2.5", -2.5F, K::Parameter32, 0xC0200000},
      {"f32 0.5", 0.5F, K::Parameter32, 0x3F000000},
      {"f32 0", 0.0F, K::Parameter32, 0x00000000},
      {"f32 -0", -0.0F, K::Parameter32, 0x80000000},
      {"quiet NaN", std::numeric_limits<float>::quiet_NaN(), K::Parameter32, 0x7FC00000},
      {"NaN with a payload", std::bit_cast<float>(0x7FA12345U), K::Parameter32, 0x7FA12345},
      {"infinity", std::numeric_limits<float>::infinity(), K::Parameter32, 0x7F800000},
      {"i32 -1", std::int32_t{-1}, K::Parameter32, 0xFFFFFFFF},
      {"i32 12 (not 12.0)", std::int32_t{12}, K::Parameter32, 12},
      {"i32 min", std::numeric_limits<std::int32_t>::min(), K::Parameter32, 0x80000000},
      {"enum code 2", std::uint32_t{2}, K::Parameter32, 2},
      {"true", true, K::Parameter8, 1},
      {"false", false, K::Parameter8, 0},
  };
  for (const auto& c : cases) {
    // One id serves the float, integer and bool cases alike, which shows that the encoder does not
    // check the value's type against the parameter.
    const auto out = encode_setting(Id::PivotHome, c.value);
    ASSERT_EQ(out.messages.size(), 1u) << c.what;
    EXPECT_FALSE(out.truncated());
    const auto& m = out.messages[0];
    // Must be fatal: the branches below dereference get_if for the expected kind.
    ASSERT_EQ(m.kind(), c.kind) << c.what;
    if (c.kind == K::Parameter32) {
      EXPECT_EQ(m.get_if<K::Parameter32>()->param_id, Id::PivotHome);
      EXPECT_EQ(m.get_if<K::Parameter32>()->param_value, c.bits) << c.what;
    } else {
      EXPECT_EQ(m.get_if<K::Parameter8>()->param_id, Id::PivotHome);
      EXPECT_EQ(m.get_if<K::Parameter8>()->param_value, c.bits) << c.what;
    }
    // What goes on the wire reads back the same.
    auto again = cm::Messages::try_from(m.encode());
    ASSERT_TRUE(again.has_value());
    // Holds for the NaN cases too, because the message carries integer bits and not a float.
    EXPECT_EQ(*again, m);
  }
}

// A list becomes one message per entry, each with the id and its own index, so an entry can be
// placed without the others. Float lists use ParameterList32 and bool lists ParameterList8, the
// same split as for single values.
TEST(EncodeSetting, ListsGoOneEntryPerMessageInIndexOrder) {
  const auto floats = encode_setting(Id::GateAngleMin, std::vector<float>{10.0F, 12.5F});
  ASSERT_EQ(floats.messages.size(), 2u);
  const auto* first = floats.messages[0].get_if<K::ParameterList32>();
  const auto* second = floats.messages[1].get_if<K::ParameterList32>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->param_id, Id::GateAngleMin);
  EXPECT_EQ(first->param_list_index, 0);
  // 10.0 is 1.25 * 2^3: exponent 127 + 3 = 130 and fraction 0.25 give 0x41200000. 12.5 is 1.5625 *
  // 2^3 and differs only in the fraction.
  EXPECT_EQ(first->param_value, 0x41200000u);  // 10.0
  EXPECT_EQ(second->param_list_index, 1);
  EXPECT_EQ(second->param_value, 0x41480000u);  // 12.5

  const auto bools = encode_setting(Id::GateAngleReverse, std::vector<bool>{true, false, true});
  ASSERT_EQ(bools.messages.size(), 3u);
  for (std::uint8_t k = 0; k < 3; ++k) {
    const auto* m = bools.messages[k].get_if<K::ParameterList8>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->param_id, Id::GateAngleReverse);
    EXPECT_EQ(m->param_list_index, k);
    EXPECT_EQ(m->param_value, k == 1 ? 0 : 1);
  }

  // An empty list yields no message at all, so writing one tells the receiver nothing; it does not
  // clear entries sent earlier.
  EXPECT_TRUE(encode_setting(Id::GateOpenLimit, std::vector<float>{}).messages.empty());
  EXPECT_TRUE(encode_setting(Id::GateAngleReverse, std::vector<bool>{}).messages.empty());
}

TEST(EncodeSetting, AListLongerThanAByteCanIndexSendsTheFirst256) {
  // Lengths on both sides of the limit: a one-byte index reaches 0 to 255, so 255 and 256 entries
  // go out whole, while 257 and 1000 are cut.
  for (std::size_t length : {255u, 256u, 257u, 1000u}) {
    std::vector<float> list(length);
    // Each entry equals its own index, so the value in the last message shows which entry it came
    // from. These small integers are exact as floats.
    for (std::size_t k = 0; k < length; ++k) list[k] = static_cast<float>(k);
    const auto out = encode_setting(Id::GateAngleMax, list);
    // The length before the cut is kept: 1000 entries give list_length 1000 with 256 messages,
    // which is how a caller can tell how much was dropped.
    EXPECT_EQ(out.list_length, length);
    EXPECT_EQ(out.truncated(), length > 256) << length;
    ASSERT_EQ(out.messages.size(), std::min<std::size_t>(length, 256)) << length;
    const auto* last = out.messages.back().get_if<K::ParameterList32>();
    // For 1000 entries the last message has index 255 and the value 255.0, so the head of the list
    // is sent and the index never wraps back to 0.
    EXPECT_EQ(last->param_list_index, out.messages.size() - 1);
    EXPECT_EQ(last->param_value, std::bit_cast<std::uint32_t>(static_cast<float>(out.messages.size() - 1)));
  }
}

// ---- the virtual joystick ------------------------------------------------------------------------

std::string object_with(const std::string& changed, const std::string& extra = "") {
  // The order matters to array_of, which addresses the same fields by position: spout_rotate is
  // 16, spout_tilt 17 and hsa_lower_right 23, counted from 0.
  const char* names[] = {"fold_press",
                         "unfold_press",
                         "pivot_up_press",
                         "pivot_down_press",
                         "gate_open_press",
                         "gate_close_press",
                         "lift_front_raise_press",
                         "lift_front_lower_press",
                         "lift_rear_raise_press",
                         "lift_rear_lower_press",
                         "tarp_stop",
                         "tarp_front_open",
                         "tarp_front_close",
                         "tarp_rear_open",
                         "tarp_rear_close",
                         "hitch_float",
                         "spout_rotate",
                         "spout_tilt",
                         "hsa_tilt_left",
                         "hsa_tilt_right",
                         "hsa_raise_left",
                         "hsa_raise_right",
                         "hsa_lower_left",
                         "hsa_lower_right"};
  std::string out = "{";
  for (const char* name : names) {
    const std::string n(name);
    std::string value = n.starts_with("spout_") ? "0" : "false";
    // The text after the equals sign goes in raw, so a case can supply a wrong type:
    // fold_press="true" puts a quoted string where a bool belongs.
    if (changed.starts_with(n + "=")) value = changed.substr(n.size() + 1);
    if (changed == "-" + n) continue;  // left out
    // Tests the output and not the loop position, so that leaving out the first name would not
    // produce a leading comma.
    if (out.size() > 1) out += ",";
    out += "\"" + n + "\":" + value;
  }
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

// Builds the positional form: -7 at the two integer places, true at the last of the 24, false
// elsewhere. Other lengths stay well typed, so 23 or 25 elements can only be refused for their
// number.
std::string array_of(std::size_t n) {
  std::string out = "[";
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out += ",";
    out += (k == 16 || k == 17) ? "-7" : (k == 23 ? "true" : "false");
  }
  return out + "]";
}

TEST(JoystickVirtualText, ReadsTheStrictForms) {
  auto fold = read_joystick_virtual(object_with("fold_press=true"));
  ASSERT_TRUE(fold.has_value()) << fold.error().to_string();
  cm::JoystickVirtual expected;
  expected.fold_press = true;
  // Comparing the whole struct also catches a value that lands in a second field.
  EXPECT_EQ(*fold, expected);

  // An unknown key is skipped, and the known field before it is still read.
  auto extra = read_joystick_virtual(object_with("hsa_lower_right=true", "\"colour\":\"red\""));
  ASSERT_TRUE(extra.has_value()) << extra.error().to_string();
  EXPECT_TRUE(extra->hsa_lower_right);

  // The two spout fields take the full signed 16-bit range, ends included; the refusal test goes
  // one below the lower end with -32769.
  auto low = read_joystick_virtual(object_with("spout_rotate=-32768"));
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->spout_rotate, -32768);
  // Whitespace around the object is accepted, unlike the further text after it that the refusal
  // test tries.
  auto high = read_joystick_virtual(" " + object_with("spout_tilt=32767") + "\n\t");
  ASSERT_TRUE(high.has_value());
  EXPECT_EQ(high->spout_tilt, 32767);

  auto array = read_joystick_virtual(array_of(24));
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->spout_rotate, -7);
  EXPECT_EQ(array->spout_tilt, -7);
  EXPECT_TRUE(array->hsa_lower_right);
  EXPECT_FALSE(array->fold_press);
}

struct BadText {
  std::string text;
  std::string error;  // a part of the reader's message
};

TEST(JoystickVirtualText, RefusesEverythingElseWithTheReadersMessage) {
  // The reader converts nothing: 1 or a quoted "true" is no bool, 1.5 is no integer, and null does
  // not count as false. A missing or repeated field is refused rather than defaulted or
  // overwritten.
  const std::vector<BadText> cases = {
      {object_with("-hsa_lower_right"), "missing field `hsa_lower_right`"},
      {object_with("fold_press=true", "\"fold_press\":false"), "duplicate field `fold_press`"},
      {object_with("spout_rotate=40000"), "40000"},
      {object_with("spout_tilt=-32769"), "-32769"},
      {object_with("spout_rotate=1.5"), "spout_rotate"},
      {object_with("fold_press=1"), "fold_press"},
      {object_with("fold_press=\"true\""), "fold_press"},
      {object_with("gate_open_press=null"), "gate_open_press"},
      {array_of(23), "invalid length 23, expected struct JoystickVirtual with 24 elements"},
      {array_of(25), "invalid length 25, expected struct JoystickVirtual with 24 elements"},
      {object_with("fold_press=true") + " {}", ""},
      {object_with("fold_press=true") + "x", ""},
      {"", ""},
      {"true", "struct JoystickVirtual"},
  };
  for (const auto& c : cases) {
    auto got = read_joystick_virtual(c.text);
    // Fatal because error() is read next; it also ends the test, so the cases after a wrongly
    // accepted text are not tried.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
  }
}

}  // namespace

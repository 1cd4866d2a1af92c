// labels: unit domain
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace enums_test {

using namespace vardel::utils;

namespace {

// The enumerations as the system fixes them: type, JSON form, codes in declaration order, and, for
// the name form, the variant names. Written out by hand, independently of enums.def.
struct Expected {
  // Matched against EnumTraits<E>::name, so the text must equal that name exactly or find_expected
  // returns null.
  std::string_view type;
  EnumJsonForm form;
  // The order counts: check compares entry i with the i-th variant from the iterator, and the size
  // stands for the expected number of variants.
  std::vector<std::int64_t> codes;
  // In the name form this must be as long as codes, because check uses one index for both lists.
  // Code-form rows leave it empty.
  std::vector<std::string_view> names;  // name form only
};

// Gives the codes 0 to n-1, so range(3) is 0, 1, 2. A count of zero or less gives an empty list.
std::vector<std::int64_t> range(std::int64_t n) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

const std::vector<Expected>& expected_enums() {
  using F = EnumJsonForm;
  // Built once, on the first call, and const from then on, so the pointers that find_expected
  // hands out stay valid for the rest of the run.
  static const std::vector<Expected> table = {
      {"SyncStatus",
       F::Name,
       range(10),
       {"NeverSynced", "Requested", "Queued", "Syncing", "Success", "Failed", "Partial", "Unknown", "Pending",
        "Cancelled"}},
      {"UserRequest", F::Name, range(5), {"None", "LoadStart", "LoadEnd", "UnloadStart", "UnloadEnd"}},
      {"WeightDelta", F::Name, range(3), {"Steady", "Increasing", "Decreasing"}},
      {"WeightDetectionState", F::Name, range(3), {"Hold", "Loading", "Unloading"}},
      {"WeightDistribution", F::Name, range(4), {"Unknown", "Balanced", "OverloadedFront", "OverloadedRear"}},
      {"WeightProcessorState",
       F::Name,
       range(3),
       {"LoadCellsOffline", "SmartFilterConfigured", "SmartFilterConfiguring"}},
      {"StarlinkState", F::Name, range(3), {"Enabled", "Disabled", "Configuring"}},
      {"TarpControlState",
       F::Name,
       range(7),
       {"Hold", "Enabled", "Configuring", "FrontTarpOpen", "FrontTarpClose", "RearTarpOpen", "RearTarpClose"}},
      {"WebsocketMessageType",
       F::Name,
       range(25),
       {"ActiveFarmObjectsChanged",
        "AutoFoldFailAlarm",
        "AutoGateCloseForSpeedAlarm",
        "AugerUnfoldedAlarm",
        "VirtualControlsDisconnectedAlarm",
        "ConnectedClientsChanged",
        "ConnectionSuccessful",
        "FarmObjectChanged",
        "GeofenceFieldDetected",
        "ZellumWeight",
        "LatestTruckload",
        "LatestUnload",
        "LiveParameterContainer",
        "NewUnload",
        "Notification",
        "RequestCloseWebApp",
        "RequestFrontendClose",
        "RequestMasterAction",
        "RequestMasterActionExpired",
        "RequestMasterConnection",
        "StoredParametersChanged",
        "SyncStatusUpdated",
        "TruckAlarm",
        "VirtualControls",
        "VirtualControlsLiveParams"}},
      {"AreaUnit", F::Code, {0, 1}, {}},
      {"AugerFoldState", F::Code, range(16), {}},
      {"AugerGateCommand", F::Code, range(5), {}},
      {"AugerGateSupervisorModes", F::Code, range(3), {}},
      {"AugerPivotState", F::Code, range(6), {}},
      {"AugerSpoutControlMode", F::Code, range(3), {}},
      {"ConfidenceLevel", F::Code, {0, 2, 9, 11, 16, 25, 45, 70, 5}, {}},
      {"DensityUnit", F::Code, range(4), {}},
      {"DigitalDisplayType", F::Code, range(3), {}},
      {"DisplayStepResolution", F::Code, {1, 10, 20, 50, 100}, {}},
      {"DisplayUnit", F::Code, range(6), {}},
      {"GrossWeightState", F::Code, range(3), {}},
      {"HillsideAssistState", F::Code, range(7), {}},
      {"HitchFloatState", F::Code, range(3), {}},
      {"JoystickType", F::Code, range(4), {}},
      {"LiftState", F::Code, range(5), {}},
      {"LoadcellType", F::Code, range(3), {}},
      {"MapTileMode", F::Code, range(3), {}},
      {"MoistureId", F::Code, range(49), {}},
      {"NoiseLevel", F::Code, {30, 200, 400, 600, 800, 1000, 2000}, {}},
      {"SpeedUnit", F::Code, {0, 1}, {}},
      {"SteerlockRequestedState", F::Code, range(3), {}},
      {"SteerlockState", F::Code, range(6), {}},
      {"TarpState", F::Code, range(6), {}},
      {"TemperatureUnit", F::Code, {0, 1}, {}},
      {"TransportMode", F::Code, range(3), {}},
      {"UnloadEndRate", F::Code, {0, 8, 24, 40, 80}, {}},
      {"UnloadWorkflow", F::Code, {1, 2}, {}},
      {"VolumeUnit", F::Code, {0, 1}, {}},
      {"WeightUnit", F::Code, range(4), {}},
      {"WheelDirection", F::Code, {-1, 1}, {}},
  };
  return table;
}

// Linear search that returns a pointer into the static table, or null for a type without a row.
// The caller has to test for null before it dereferences.
const Expected* find_expected(std::string_view type) {
  for (const auto& e : expected_enums()) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// Turns a read into text that can be compared directly. A read that unexpectedly succeeds gives
// "<no error>", so the comparison fails with a readable message instead of asking a successful
// result for its error.
template <class E>
std::string json_read_error(std::string_view text) {
  auto r = from_json_text<E>(text);
  return r ? std::string("<no error>") : r.error().to_string();
}

// What one enumeration shows through the generic operations. Gathering it is the only part written
// per enumeration (a template, instantiated forty times); the checks below compare it with the table
// once, in plain code.
struct Variant {
  // While this is false, code and name hold only their defaults, so check asserts it before it
  // looks at them.
  bool present = false;  // the iterator gave a value
  std::int64_t code = 0;
  std::string_view name;
};
struct JsonRoundTrip {
  // Guards the fields below in the same way: without a value they keep their defaults, and the
  // empty read_back_error would then look like a successful read.
  bool present = false;  // the iterator's get(i) gave a value
  std::string json;
  std::string read_back_error;  // empty when the JSON read back
  bool read_back_same = false;
  std::string formatted;
  std::string_view name;
};
struct StrictConversion {
  // The number handed to from_code. It is kept next to the outcome because success and failure are
  // both expected to give this same number back in code.
  std::int64_t probe = 0;
  bool converted = false;
  std::int64_t code = 0;  // the variant's code, or the error's code
};
struct Observed {
  std::string_view type;
  EnumJsonForm form = EnumJsonForm::Name;
  std::size_t count = 0;
  std::size_t remaining_at_start = 0;
  std::vector<Variant> iterated;
  bool more_after_last = false;
  std::size_t remaining_at_end = 0;
  std::vector<JsonRoundTrip> json;
  bool code_form = false;
  std::vector<StrictConversion> listed;  // the table's codes (code form)
  std::vector<StrictConversion> others;  // -2..2001 but the table's codes, where the type holds them
  std::string name_form_read_of_zero;    // json_read_error("0") (name form)
};

// Records results without asserting anything, which keeps the code instantiated per enumeration
// small. The table row is used only in the code form, to decide which numbers to list and which to
// probe.
template <class E>
Observed observe(const Expected& expected) {
  Observed o;
  o.type = EnumTraits<E>::name;
  o.form = EnumTraits<E>::json_form;
  // Both loops below run to the enumeration's own count, not the table's, so check has to compare
  // the two sizes before it indexes the results by table position.
  o.count = variant_count<E>();
  auto it = enum_iter<E>();
  o.remaining_at_start = it.remaining();
  for (std::size_t i = 0; i < o.count; ++i) {
    auto v = it.next();
    // An empty result is stored as a default Variant with present false, so that the optional is
    // not dereferenced and the later positions still line up with the table.
    o.iterated.push_back(v ? Variant{true, static_cast<std::int64_t>(enum_code(*v)), variant_name(*v)} : Variant{});
  }
  // One call beyond the last variant. The remaining count is read after it, so the test also shows
  // that an extra next() leaves the count at zero and does not wrap it.
  o.more_after_last = it.next().has_value();
  o.remaining_at_end = it.remaining();
  for (std::size_t i = 0; i < o.count; ++i) {
    JsonRoundTrip r;
    // A fresh iterator each time, because the one above is used up and get(i) counts from the
    // iterator's current front.
    const auto got = enum_iter<E>().get(i);
    if (got) {
      const E v = *got;
      r.present = true;
      r.json = to_json_text(v);
      auto back = from_json_text<E>(r.json);
      if (back) {
        r.read_back_same = *back == v;
      } else {
        r.read_back_error = back.error().to_string();
      }
      r.formatted = fmt::format("{}", v);
      r.name = variant_name(v);
    }
    o.json.push_back(std::move(r));
  }
  // In a template the branch not taken is not instantiated, so the code-form calls need not
  // compile for a name-form enumeration.
  if constexpr (CodeFormEnum<E>) {
    o.code_form = true;
    const auto convert = [](std::int64_t c) {
      auto v = from_code<E>(static_cast<enum_code_t<E>>(c));
      // On success the code comes from the variant, on failure from the error. Both are widened to
      // 64 bits so that signed and unsigned code types compare with the probe alike.
      return StrictConversion{c, v.has_value(),
                              v ? static_cast<std::int64_t>(enum_code(*v)) : static_cast<std::int64_t>(v.error().code)};
    };
    for (auto c : expected.codes) o.listed.push_back(convert(c));
    // The lowest code in the table is -1 and the highest 2000, so the probes run one step beyond
    // each end and also cover the gaps, such as 31 to 199 in NoiseLevel.
    for (std::int64_t probe = -2; probe <= 2001; ++probe) {
      // Listed codes were converted in the loop above. Leaving them in here would break the rule
      // that everything in others must fail.
      if (std::find(expected.codes.begin(), expected.codes.end(), probe) != expected.codes.end()) continue;
      // Must come before the cast in convert. With a u32 code type, -1 would turn into 4294967295
      // and the error's code would no longer equal the probe.
      if (!std::in_range<enum_code_t<E>>(probe)) continue;
      o.others.push_back(convert(probe));
    }
  } else {
    o.name_form_read_of_zero = json_read_error<E>("0");
  }
  return o;
}

// The ASSERT macros return from this function only, so a fatal mismatch ends the checks for one
// enumeration while the walk over the others goes on. They also require the void return type.
void check(const Observed& o, const Expected& expected) {
  // All enumerations share the assertions below, so the type name is attached to each failure
  // message to show which one broke.
  SCOPED_TRACE(std::string(o.type));
  EXPECT_EQ(o.form, expected.form);
  // Fatal, because the loops below index the observed lists by the table's size and would run past
  // their end if the counts differed.
  ASSERT_EQ(o.count, expected.codes.size());

  // Codes in declaration order, through the iterator.
  EXPECT_EQ(o.remaining_at_start, expected.codes.size());
  for (std::size_t i = 0; i < expected.codes.size(); ++i) {
    const Variant& v = o.iterated[i];
    ASSERT_TRUE(v.present) << i;
    EXPECT_EQ(v.code, expected.codes[i]) << i;
    EXPECT_FALSE(v.name.empty());
    // Code-form rows have no names in the table, so names[i] may be read only in the name form.
    // For the others the check above just asks for a non-empty name.
    if (expected.form == EnumJsonForm::Name) {
      EXPECT_EQ(v.name, expected.names[i]);
    }
  }
  EXPECT_FALSE(o.more_after_last);
  EXPECT_EQ(o.remaining_at_end, 0U);

  // JSON form of every variant, and back.
  for (std::size_t i = 0; i < expected.codes.size(); ++i) {
    const JsonRoundTrip& r = o.json[i];
    ASSERT_TRUE(r.present) << i;
    // The name form is a quoted string, the code form a bare number: the first WeightDelta is
    // "Steady" with its quotes, the first NoiseLevel is 30.
    const std::string want = expected.form == EnumJsonForm::Name ? "\"" + std::string(expected.names[i]) + "\""
                                                                 : std::to_string(expected.codes[i]);
    EXPECT_EQ(r.json, want);
    ASSERT_TRUE(r.read_back_error.empty()) << r.read_back_error;
    EXPECT_TRUE(r.read_back_same) << r.json;
    // Formatting gives the variant name in both forms, so a code-form value prints as its name
    // even though its JSON is a number.
    EXPECT_EQ(r.formatted, r.name);
  }

  if (o.code_form) {
    // Strict conversion: every listed code converts, the numbers around them that are not codes fail.
    for (const auto& c : o.listed) {
      ASSERT_TRUE(c.converted) << c.probe;
      EXPECT_EQ(c.code, c.probe);
    }
    // A failed conversion must also report the number it refused: for UnloadWorkflow, probe 3
    // fails and the error's code is 3.
    for (const auto& c : o.others) {
      ASSERT_FALSE(c.converted) << c.probe;
      EXPECT_EQ(c.code, c.probe);
    }
  } else {
    // The name form reads names only.
    EXPECT_NE(o.name_form_read_of_zero, "<no error>");
  }
}

// Function object for for_each_domain_enum. The enumeration arrives as a template argument, since
// the call takes no parameters. The set is held by pointer so that the const call operator, and
// copies of the object, fill the caller's set.
struct CheckOne {
  std::set<std::string_view>* seen;

  template <class E>
  void operator()() const {
    const std::string_view type = EnumTraits<E>::name;
    // Recorded before the lookup, so a type without a table row still counts as visited and the
    // total in the test stays meaningful.
    seen->insert(type);
    const Expected* expected = find_expected(type);
    ASSERT_NE(expected, nullptr) << "unexpected enumeration " << type;
    check(observe<E>(*expected), *expected);
  }
};

}  // namespace

// Every visited type needs a row and every row must have been visited. Because the set drops
// repeats, a size of 40 means forty distinct names, which together with the table's 40 rows makes
// the match one to one.
TEST(DomainEnums, CodesNamesAndJsonFormsOfAllForty) {
  std::set<std::string_view> seen;
  for_each_domain_enum(CheckOne{&seen});
  EXPECT_EQ(seen.size(), 40U);
  EXPECT_EQ(kDomainEnumCount, 40U);
  EXPECT_EQ(expected_enums().size(), 40U);
  for (const auto& e : expected_enums()) EXPECT_TRUE(seen.contains(e.type)) << e.type;
}

TEST(DomainEnums, CodeFormReadErrors) {
  EXPECT_EQ(*from_json_text<ConfidenceLevel>("5"), ConfidenceLevel::ExtraLow);
  // The message lists the codes in declaration order, not sorted, which is why 5 comes after 70.
  EXPECT_EQ(json_read_error<ConfidenceLevel>("1"), "invalid value: 1, expected one of: 0, 2, 9, 11, 16, 25, 45, 70, 5");
  EXPECT_EQ(json_read_error<ConfidenceLevel>("-1"),
            "invalid value: -1, expected one of: 0, 2, 9, 11, 16, 25, 45, 70, 5");
  // This is 2 to the power 32, one more than a u32 holds. The message must show the full number,
  // not the 0 it would wrap to.
  EXPECT_EQ(json_read_error<UnloadWorkflow>("4294967296"), "invalid value: 4294967296, expected one of: 1, 2");
  // A floating-point literal is refused even when it is whole, although 2 itself is a code of this
  // enumeration.
  EXPECT_EQ(json_read_error<AugerSpoutControlMode>("2.0"), "invalid type: floating point `2.0`, expected u32");
  EXPECT_EQ(json_read_error<AugerSpoutControlMode>("\"Manual\""), "invalid type: string \"Manual\", expected u32");
  EXPECT_EQ(json_read_error<AugerSpoutControlMode>("null"), "invalid type: null, expected u32");
  EXPECT_EQ(json_read_error<WheelDirection>("0"), "invalid value: 0, expected one of: -1, 1");
  EXPECT_EQ(*from_json_text<WheelDirection>("-1"), WheelDirection::Reverse);
  EXPECT_EQ(to_json_text(WheelDirection::Reverse), "-1");
  // Lists of codes, as GATE_MACHINE_STATES carries them.
  EXPECT_EQ(to_json_text(std::vector<AugerGateCommand>{*from_code<AugerGateCommand>(2)}), "[2]");
  // The first element, 0, is a valid code. The second is not, and the error ends with its
  // position, counted from zero.
  EXPECT_EQ(json_read_error<std::vector<AugerGateCommand>>("[0,5]"),
            "invalid value: 5, expected one of: 0, 1, 2, 3, 4 at [1]");
}

TEST(DomainEnums, NameFormReadErrors) {
  EXPECT_EQ(to_json_text(SyncStatus::NeverSynced), "\"NeverSynced\"");
  // JSON names are matched with case, unlike the lenient enum_from_text checked further down.
  EXPECT_EQ(json_read_error<SyncStatus>("\"neversynced\""),
            "unknown variant `neversynced`, expected one of `NeverSynced`, `Requested`, `Queued`, `Syncing`, "
            "`Success`, `Failed`, `Partial`, `Unknown`, `Pending`, `Cancelled`");
  EXPECT_EQ(json_read_error<WeightDelta>("1"), "invalid type: integer `1`, expected a variant name");
  // The trailing space makes this a different name, because the text is not trimmed before
  // matching.
  EXPECT_EQ(json_read_error<WeightDelta>("\"Steady \""),
            "unknown variant `Steady `, expected one of `Steady`, `Increasing`, `Decreasing`");
  EXPECT_EQ(*from_json_text<WeightDetectionState>("\"Unloading\""), WeightDetectionState::Unloading);
}

TEST(DomainEnums, StrictConversionAndTryConvert) {
  // The codes are 1 and 2, so 0 and 3 test the nearest number on each side.
  EXPECT_FALSE(from_code<UnloadWorkflow>(0).has_value());
  EXPECT_FALSE(from_code<UnloadWorkflow>(3).has_value());
  EXPECT_EQ(from_code<UnloadWorkflow>(3).error().code, 3);
  EXPECT_EQ(enum_code(*from_code<UnloadWorkflow>(1)), 1U);
  EXPECT_EQ(enum_code(*from_code<UnloadWorkflow>(2)), 2U);

  // try_convert_enum fails for the same numbers but describes the failure in words, with the
  // qualified type name and the rejected value.
  auto bad = try_convert_enum<AugerSpoutControlMode>(7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Enum utils::enums::AugerSpoutControlMode has no variant for value 7");
  EXPECT_EQ(try_convert_enum<AugerFoldState>(16).error().to_string(),
            "Enum utils::enums::AugerFoldState has no variant for value 16");
  // The largest u32 has to be printed unsigned; a signed conversion on the way would show -1.
  EXPECT_EQ(try_convert_enum<JoystickType>(4294967295U).error().to_string(),
            "Enum utils::enums::JoystickType has no variant for value 4294967295");
  EXPECT_EQ(enum_code(*try_convert_enum<AugerFoldState>(15)), 15U);
}

TEST(DomainEnums, Iteration) {
  auto it = enum_iter<MoistureId>();
  EXPECT_EQ(it.remaining(), 49U);
  // Valid positions are 0 to 48, so a position equal to the remaining count is already outside.
  EXPECT_FALSE(it.get(49).has_value());
  for (std::uint32_t i = 0; i < 49; ++i) EXPECT_EQ(enum_code(*it.get(i)), i);
  // Starts from zero after all the get calls above: get does not move the iterator, so next() must
  // still deliver the full 49.
  std::uint32_t expected = 0;
  while (auto v = it.next()) EXPECT_EQ(enum_code(*v), expected++);
  EXPECT_EQ(expected, 49U);

  // From both ends: the two meet in the middle and every variant comes out once.
  auto both = enum_iter<ConfidenceLevel>();
  // The declared order is 0, 2, 9, 11, 16, 25, 45, 70, 5. Taking 5 from the back, 0 from the front
  // and 70 from the back leaves the six from 2 to 45.
  EXPECT_EQ(enum_code(*both.next_back()), 5U);
  EXPECT_EQ(enum_code(*both.next()), 0U);
  EXPECT_EQ(enum_code(*both.next_back()), 70U);
  EXPECT_EQ(both.remaining(), 6U);
  // Positions count from the current front, so 0 is now code 2 and 5 is code 45. Position 6 is
  // empty although the enumeration has nine variants.
  EXPECT_EQ(enum_code(*both.get(0)), 2U);
  EXPECT_EQ(enum_code(*both.get(5)), 45U);
  EXPECT_FALSE(both.get(6).has_value());
  // Draining from the back must use up the front as well, which the next() after the loop
  // confirms.
  std::size_t n = 0;
  while (both.next_back()) ++n;
  EXPECT_EQ(n, 6U);
  EXPECT_FALSE(both.next().has_value());
}

TEST(DomainEnums, TextParsing) {
  struct Case {
    std::string_view text;
    std::uint32_t code;
  };
  // A text may be a code or a name in varying case, with or without the underscore. Spaces are not
  // removed, and unmatched text gives 0. "5" also gives 0, although 5 is a code that from_code
  // accepts.
  const Case confidence[] = {{"70", 70},       {"max", 70},     {"MAX", 70},  {"45", 45},      {"very_high", 45},
                             {"VeryHigh", 45}, {"25", 25},      {"High", 25}, {"16", 16},      {"moderate", 16},
                             {"11", 11},       {"low", 11},     {"9", 9},     {"very_low", 9}, {"VERYLOW", 9},
                             {"2", 2},         {"Min", 2},      {"5", 0},     {"0", 0},        {"", 0},
                             {" max", 0},      {"very high", 0}};
  for (const auto& c : confidence) EXPECT_EQ(enum_code(enum_from_text<ConfidenceLevel>(c.text)), c.code) << c.text;

  const Case end_rate[] = {{"0", 0},   {"none", 0},  {"8", 8},   {"slow", 8},        {"24", 24}, {"Moderate", 24},
                           {"40", 40}, {"FAST", 40}, {"80", 80}, {"aggressive", 80}, {"7", 0},   {"quick", 0}};
  for (const auto& c : end_rate) EXPECT_EQ(enum_code(enum_from_text<UnloadEndRate>(c.text)), c.code) << c.text;

  // DisplayUnit has a code 5 in the table, yet the text "5" falls back to 0 like the unknown "kg".
  const Case unit[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 4}, {"5", 0}, {"kg", 0}};
  for (const auto& c : unit) EXPECT_EQ(enum_code(enum_from_text<DisplayUnit>(c.text)), c.code) << c.text;

  // This enumeration has no code 0, so unmatched text falls back to 1.
  const Case step[] = {{"1", 1}, {"10", 10}, {"20", 20}, {"50", 50}, {"100", 100}, {"abc", 1}, {"5", 1}};
  for (const auto& c : step) EXPECT_EQ(enum_code(enum_from_text<DisplayStepResolution>(c.text)), c.code) << c.text;

  const Case joystick[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {" 1", 0}, {"4", 0}};
  for (const auto& c : joystick) EXPECT_EQ(enum_code(enum_from_text<JoystickType>(c.text)), c.code) << c.text;

  // Code 2 exists here too, but neither "2" nor "tolvan" selects it; both give 0.
  const Case loadcell[] = {{"0", 0}, {"canopen", 0}, {"CANopen", 0}, {"1", 1}, {"J1939", 1}, {"2", 0}, {"tolvan", 0}};
  for (const auto& c : loadcell) EXPECT_EQ(enum_code(enum_from_text<LoadcellType>(c.text)), c.code) << c.text;

  // Each variant answers to its code, a short name and that name followed by "requested", in any
  // of the cases shown. A mere beginning such as "lock" is not enough.
  const Case steer[] = {
      {"0", 0}, {"manual", 0}, {"ManualRequested", 0}, {"1", 1}, {"LOCKED", 1}, {"lockedrequested", 1},
      {"2", 2}, {"Auto", 2},   {"autorequested", 2},   {"3", 0}, {"lock", 0}};
  for (const auto& c : steer) {
    EXPECT_EQ(enum_code(enum_from_text<SteerlockRequestedState>(c.text)), c.code) << c.text;
  }
}

TEST(DomainEnums, SmallOperations) {
  // Dereferences the conversion without a check, so it may be called only with codes that
  // ConfidenceLevel has.
  const auto level = [](std::uint32_t c) { return *from_code<ConfidenceLevel>(c); };
  // Equal levels count as above, so the comparison includes the threshold itself.
  EXPECT_TRUE(above(level(25), level(25)));
  EXPECT_FALSE(above(level(9), level(11)));
  EXPECT_TRUE(above(level(5), level(2)));  // by code, not by position
  // The code divided by 100, compared exactly: the result must be the same float as the literal.
  EXPECT_EQ(decimal(level(70)), 0.7F);
  EXPECT_EQ(decimal(level(45)), 0.45F);
  EXPECT_EQ(decimal(level(0)), 0.0F);

  struct Case {
    std::uint32_t percentage;
    std::uint32_t code;
  };
  // Rounds down to the highest threshold reached: 44 gives 25 and 45 gives 45, while anything
  // beyond 70 stays at 70. Code 5 is not a threshold here, so 5 and 8 both give 2.
  const Case parse_cases[] = {{0, 0},   {1, 0},   {2, 2},   {5, 2},    {8, 2},           {9, 9},
                              {10, 9},  {11, 11}, {15, 11}, {16, 16},  {24, 16},         {44, 25},
                              {45, 45}, {69, 45}, {70, 70}, {200, 70}, {4294967295U, 70}};
  for (const auto& c : parse_cases) EXPECT_EQ(enum_code(parse_confidence_level(c.percentage)), c.code) << c.percentage;

  EXPECT_EQ(slope(WeightDelta::Steady), 0);
  EXPECT_EQ(slope(WeightDelta::Increasing), 1);
  EXPECT_EQ(slope(WeightDelta::Decreasing), -1);

  // Covers all six codes, so a variant wrongly treated as decimal is caught as well as a missing
  // one.
  for (std::uint32_t c = 0; c < 6; ++c) {
    EXPECT_EQ(is_displayed_as_decimal(*from_code<DisplayUnit>(c)), c == 2 || c == 4) << c;
  }
}

TEST(DomainEnums, WheelDirectionFromAByte) {
  EXPECT_EQ(enum_code(wheel_direction_from_i8(-1)), -1);
  EXPECT_EQ(enum_code(wheel_direction_from_i8(1)), 1);

  // Capture has to start before the two conversions and is ended by GetCapturedStderr, so their
  // warnings land in the log string. The values are kept and compared after that.
  testing::internal::CaptureStderr();
  const auto zero = wheel_direction_from_i8(0);
  const auto other = wheel_direction_from_i8(-128);
  const std::string log = testing::internal::GetCapturedStderr();
  // Both unknown bytes, 0 and the lowest i8, fall back to 1 instead of failing. The warning with
  // the original number is the trace they leave.
  EXPECT_EQ(enum_code(zero), 1);
  EXPECT_EQ(enum_code(other), 1);
  EXPECT_NE(log.find("Unknown WheelDirection: 0"), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown WheelDirection: -128"), std::string::npos) << log;
  EXPECT_NE(log.find("utils::enums"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
}

}  // namespace enums_test

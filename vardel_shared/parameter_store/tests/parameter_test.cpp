// labels: unit domain
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "parameter_store/parameter.hpp"

using namespace vardel::parameter_store;
using vardel::utils::Json;

// Counts allocations so that the lookup can be shown to make none.
namespace {
// Tests the parameter catalogue, its lookup by exact name, and the JSON text and values that a
// Parameter produces, all in memory. The global operator new is replaced by one that adds to this
// counter, so a test can compare readings before and after a run of lookups. The counter is atomic
// because allocations can come from several threads at once. Several tests pin totals and rows of
// PARAMETER_CATALOGUE, so a change to the catalogue has to be made here as well.
std::atomic<long> g_allocations{0};
}
// Replaces the allocator for the whole test program, not just this file. The default array form
// forwards here, so new[] is counted too.
void* operator new(std::size_t size) {
  // Relaxed order is enough: the counter is a plain tally and publishes no other data between
  // threads.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new has to return a usable pointer, so a request for 0
  // bytes becomes 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must hand it to free; the default ones need
// not match.
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form when it knows the size; free doesn't need it.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A key to look up and the name that must come back; nullopt means that the lookup must find
// nothing.
struct LookupCase {
  std::string_view key;
  std::optional<std::string_view> found;
};

}  // namespace

TEST(Catalogue, LookupIsExact) {
  using namespace std::string_view_literals;
  // Near misses around one real name: other case, stray spaces, one letter less or more. The entry
  // with a NUL needs the sv suffix, which keeps the full 15 characters; a plain literal would be
  // cut at the NUL to the valid 14-character name.
  const LookupCase cases[] = {
      {"FOLD_ANGLE_MAX", "FOLD_ANGLE_MAX"},
      {"fold_angle_max", std::nullopt},
      {"Fold_Angle_Max", std::nullopt},
      {"FOLD_ANGLE_MAX ", std::nullopt},
      {" FOLD_ANGLE_MAX", std::nullopt},
      {"FOLD_ANGLE_MA", std::nullopt},
      {"FOLD_ANGLE_MAXX", std::nullopt},
      {"FOLD_ANGLE_MAX\0"sv, std::nullopt},
      {"FOLD_ANGLE", "FOLD_ANGLE"},
      {"FOLD", std::nullopt},
      {"", std::nullopt},
      {"TOLVAN_COMMAND_QUEUE", std::nullopt},
      {"FIELDS_UPDATED", std::nullopt},
      {"FIELDS_DELETED", std::nullopt},
      {"ACTIVE_BIN", "ACTIVE_BIN"},    // first in byte order
      {"WHEEL_SPEED", "WHEEL_SPEED"},  // last in byte order
      {"AAA", std::nullopt},
      {"ZZZ", std::nullopt},
      {"PRO", "PRO"},
  };
  for (const auto& c : cases) {
    const auto view = lookup_parameter(c.key);
    // Has to be an ASSERT: once both sides agree, a found view guarantees that c.found holds a
    // name to dereference.
    ASSERT_EQ(view.has_value(), c.found.has_value()) << "[" << c.key << "]";
    if (view) {
      EXPECT_EQ(view->name(), *c.found);
    }
  }
  // Dereferenced without a check below, because the loop has already shown that this name is
  // found.
  const auto fold = lookup_parameter("FOLD_ANGLE_MAX");
  EXPECT_EQ(fold->persistence(), Persistence::Stored);
  EXPECT_EQ(fold->type_name(), "f32");
  EXPECT_EQ(lookup_parameter("FOLD_ANGLE")->persistence(), Persistence::Live);
}

TEST(Catalogue, EveryEntryIsFoundUnderItsOwnNameWithoutAllocating) {
  std::vector<std::string> misses;
  // The missing names are built before the counter is read, since making these strings allocates.
  // Each is a real name with one character added.
  for (const auto& entry : PARAMETER_CATALOGUE) misses.push_back(std::string(entry.name()) + "_");
  // From here to the second reading nothing but lookups and plain comparisons may run. That is why
  // results are tallied in hits instead of being checked with gtest macros, which may allocate.
  const long before = g_allocations.load();
  std::size_t hits = 0;
  for (const auto& entry : PARAMETER_CATALOGUE) {
    const auto view = lookup_parameter(entry.name());
    if (view && view->name() == entry.name() && view->persistence() == entry.persistence()) ++hits;
  }
  // A false match adds 1000, more than the 347 entries, so it can't be cancelled out by a real
  // entry that was not found.
  for (const auto& miss : misses) hits += lookup_parameter(miss).has_value() ? 1000 : 0;
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(hits, PARAMETER_CATALOGUE.size());
}

// Four threads make 200 rounds over 347 entries, 277600 lookups in total, to show that concurrent
// lookups give the same answers.
TEST(Catalogue, LookupFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The lambda captures the locals by reference, which holds because every thread is joined
    // before the function ends.
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (const auto& entry : PARAMETER_CATALOGUE) {
          // An empty result also compares unequal to the entry, so a miss counts as wrong just
          // like a different name does.
          if (lookup_parameter(entry.name()) != entry) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Adding, removing or retyping a parameter changes these totals. They must stay consistent: 177
// Stored and 170 Live make up the 347 entries, with none for Microcontroller.
TEST(Catalogue, CountsByPersistenceAndType) {
  std::map<std::string, int> by_type;
  int stored = 0;
  int live = 0;
  int microcontroller = 0;
  for (const auto& entry : PARAMETER_CATALOGUE) {
    ++by_type[std::string(entry.type_name())];
    // Each comparison adds 0 or 1, so one pass fills the three persistence totals.
    stored += entry.persistence() == Persistence::Stored;
    live += entry.persistence() == Persistence::Live;
    microcontroller += entry.persistence() == Persistence::Microcontroller;
  }
  EXPECT_EQ(PARAMETER_CATALOGUE.size(), 347U);
  EXPECT_EQ(stored, 177);
  EXPECT_EQ(live, 170);
  EXPECT_EQ(microcontroller, 0);

  EXPECT_EQ(by_type["f32"], 130);
  EXPECT_EQ(by_type["bool"], 84);
  EXPECT_EQ(by_type["text"], 42);
  EXPECT_EQ(by_type["i32"], 33);
  EXPECT_EQ(by_type["u32"], 4);
  EXPECT_EQ(by_type["list<f32>"], 11);
  EXPECT_EQ(by_type["list<bool>"], 5);
  EXPECT_EQ(by_type["list<i32>"], 2);
  EXPECT_EQ(by_type["list<text>"], 3);
  EXPECT_EQ(by_type["list<AugerGateCommand>"], 1);
  EXPECT_EQ(by_type["Truck"], 2);
  EXPECT_EQ(by_type["ConfidenceLevel"], 2);
  EXPECT_EQ(by_type["AugerSpoutControlMode"], 2);
  int enums = 0;
  int enum_types = 0;
  int records = 0;
  for (const auto& [type, n] : by_type) {
    bool is_enum = false;
    // The lambda is called once per domain enum type and compares its trait name with the whole
    // type text, so list<AugerGateCommand> does not count as an enum.
    vardel::utils::for_each_domain_enum(
        [&]<class E>() { is_enum = is_enum || vardel::utils::EnumTraits<E>::name == type; });
    if (is_enum) {
      enums += n;
      ++enum_types;
    }
    // Record types have no list to walk, so a new one has to be added to this condition by hand.
    if (type == "Truck" || type == "Crop" || type == "Bin" || type == "Field" || type == "Season") records += n;
  }
  // Entries and distinct types differ because an enum can serve several parameters:
  // ConfidenceLevel and AugerSpoutControlMode have two each, the other 22 types one, which gives
  // 26.
  EXPECT_EQ(enums, 26);
  EXPECT_EQ(enum_types, 24);
  // The plain and list types above add up to 315; with 26 enums and 6 records that is 347, so no
  // entry has a type outside these groups.
  EXPECT_EQ(records, 6);
}

TEST(Catalogue, RowsAsListed) {
  struct Row {
    std::string_view name;
    std::string_view type;
    Persistence persistence;
  };
  // A sample across the value types and both persistences in use, which catches two swapped rows
  // that the totals would not show.
  const Row rows[] = {
      {"ACTIVE_BIN", "Bin", Persistence::Live},
      {"ACTIVE_TRUCK", "Truck", Persistence::Live},
      {"ACTIVE_PARENT_TRUCK", "Truck", Persistence::Live},
      {"ACTIVE_FIELD", "Field", Persistence::Live},
      {"CLOUD_SYNC_STATUS", "SyncStatus", Persistence::Stored},
      {"GATE_MACHINE_STATES", "list<AugerGateCommand>", Persistence::Live},
      {"UNLOAD_FSM_CONFIDENCE_BLOCK", "ConfidenceLevel", Persistence::Stored},
      {"UNLOAD_WORKFLOW", "UnloadWorkflow", Persistence::Stored},
      {"WHEEL_DIRECTION", "WheelDirection", Persistence::Live},
      {"MCU_RESET", "bool", Persistence::Live},
      {"WHEEL_DIRECTION_REVERSE", "bool", Persistence::Stored},
      {"AUGER_UPTIME", "u32", Persistence::Stored},
      {"LOADCELLS_OFFSET", "list<f32>", Persistence::Stored},
      {"LOADCELLS_ONLINE", "list<bool>", Persistence::Live},
      {"GATE_SENSOR_VOLTAGE", "list<i32>", Persistence::Live},
      {"BRENIC_UPLOAD_FILTERS", "list<text>", Persistence::Stored},
      {"ACTIVE_FAULTS", "list<text>", Persistence::Live},
      {"CLOUD_AUTHORIZATION_TOKEN", "text", Persistence::Stored},
      {"CONTROLLER_VERSION", "i32", Persistence::Live},
      {"WEIGHT_EMA", "f32", Persistence::Live},
      {"WHEEL_RADIUS", "f32", Persistence::Stored},
  };
  for (const auto& row : rows) {
    const auto view = lookup_parameter(row.name);
    // Stops at a missing name, because the next checks dereference the view.
    ASSERT_TRUE(view.has_value()) << row.name;
    EXPECT_EQ(view->type_name(), row.type) << row.name;
    EXPECT_EQ(view->persistence(), row.persistence) << row.name;
  }
  // type_name is just text, so these checks tie some entries to their real C++ value type; a
  // mismatch fails the build.
  static_assert(std::is_same_v<decltype(params::FOLD_ANGLE_MAX)::value_type, float>);
  static_assert(std::is_same_v<decltype(params::ACTIVE_TRUCK)::value_type, vardel::utils::Truck>);
  static_assert(
      std::is_same_v<decltype(params::GATE_MACHINE_STATES)::value_type, std::vector<vardel::utils::AugerGateCommand>>);
  static_assert(params::WEIGHT_EMA.name() == "WEIGHT_EMA");
}

// Equal names make equal parameters, whether built here, declared in params or returned by the
// lookup.
TEST(Parameter, EqualityIsByName) {
  constexpr Parameter<float> weight_cart_a{"WEIGHT_CART", Persistence::Live};
  constexpr Parameter<float> weight_cart_b{"WEIGHT_CART", Persistence::Live};
  EXPECT_TRUE(weight_cart_a == weight_cart_b);
  EXPECT_TRUE(weight_cart_a == params::WEIGHT_CART);
  EXPECT_TRUE(weight_cart_a.raw() == *lookup_parameter("WEIGHT_CART"));
  EXPECT_FALSE(params::FOLD_ANGLE == params::FOLD_ANGLE_MAX);
  EXPECT_FALSE(params::FOLD_ANGLE.raw() == params::FOLD_ANGLE_MAX.raw());
  // Persistence and type do not take part.
  EXPECT_TRUE(ParameterRaw("X", Persistence::Live, "f32") == ParameterRaw("X", Persistence::Stored, "bool"));
  // Names are compared exactly, so a trailing space makes another parameter.
  EXPECT_FALSE(ParameterRaw("X", Persistence::Live, "f32") == ParameterRaw("X ", Persistence::Live, "f32"));
}

TEST(Parameter, DebugText) {
  EXPECT_EQ(params::MCU_RESET.debug(), R"(Parameter { name: "MCU_RESET", persistence: Live, type_name: "bool" })");
  EXPECT_EQ(params::LOADCELLS_OFFSET.debug(),
            R"(Parameter { name: "LOADCELLS_OFFSET", persistence: Stored, type_name: "list<f32>" })");
  // No catalogue entry has this persistence, so its name is checked directly.
  EXPECT_EQ(persistence_name(Persistence::Microcontroller), "Microcontroller");
}

TEST(Parameter, EncodeAndDecodeValues) {
  // The short float form is expected, not the digits of the value widened to double.
  EXPECT_EQ(params::WEIGHT_EMA.encode(0.1F), "0.1");
  EXPECT_EQ(params::WEIGHT_EMA.encode(12345.6F), "12345.6");
  EXPECT_EQ(params::WEIGHT_EMA.encode(std::nanf("")), "null");
  EXPECT_EQ(params::WEIGHT_EMA.encode(-INFINITY), "null");
  EXPECT_EQ(*params::WEIGHT_EMA.decode("0.1"), 0.1F);
  EXPECT_EQ(*params::WEIGHT_EMA.decode(" 7 "), 7.0F);
  // What a program writes for NaN it can read back: null is NaN for f32 values.
  auto nan = params::WEIGHT_EMA.decode(params::WEIGHT_EMA.encode(std::nanf("")));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));

  const std::vector<float> cells{1.0F, std::nanf(""), -0.25F};
  EXPECT_EQ(params::LOADCELLS_WEIGHT.encode(cells), "[1.0,null,-0.25]");
  auto back = params::LOADCELLS_WEIGHT.decode("[1.0,null,-0.25]");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3U);
  EXPECT_EQ((*back)[0], 1.0F);
  EXPECT_TRUE(std::isnan((*back)[1]));
  // The message gives the zero-based position of the bad element, so [1] is the second one.
  EXPECT_EQ(params::LOADCELLS_WEIGHT.decode("[1,\"x\"]").error().to_string(),
            "invalid type: string \"x\", expected f32 at [1]");

  // Null stays an error for every other type.
  EXPECT_FALSE(params::LOADCELL_COUNT.decode("null").has_value());
  EXPECT_FALSE(params::MCU_RESET.decode("null").has_value());
  EXPECT_FALSE(params::ASSET_NAME.decode("null").has_value());
  EXPECT_FALSE(params::ACTIVE_CROP.decode("null").has_value());
  EXPECT_FALSE(params::LOADCELLS_ONLINE.decode("[true,null]").has_value());

  // Strictness of the shared reader.
  EXPECT_FALSE(params::WEIGHT_EMA.decode("1 x").has_value());
  EXPECT_FALSE(params::WEIGHT_EMA.decode("").has_value());
  // A fraction is refused, not cut down to 3.
  EXPECT_EQ(params::LOADCELL_COUNT.decode("3.5").error().to_string(),
            "invalid type: floating point `3.5`, expected i32");
  EXPECT_EQ(params::AUGER_UPTIME.decode("-1").error().to_string(), "invalid value: integer `-1`, expected u32");
  // The largest u32 value, 2 to the power 32 minus 1, must still be read in full.
  EXPECT_EQ(*params::AUGER_UPTIME.decode("4294967295"), 4294967295U);

  EXPECT_EQ(params::MCU_RESET.encode(true), "true");
  EXPECT_EQ(params::ASSET_NAME.encode("cart \"7\""), R"("cart \"7\"")");
  EXPECT_EQ(params::ACTIVE_FAULTS.encode({"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(params::CLOUD_SYNC_STATUS.encode(vardel::utils::SyncStatus::NeverSynced), "\"NeverSynced\"");
  // Enums do not share one form: SyncStatus is written as its name in quotes, WheelDirection and
  // AugerGateCommand as bare numbers.
  EXPECT_EQ(params::WHEEL_DIRECTION.encode(vardel::utils::WheelDirection::Reverse), "-1");
  EXPECT_EQ(params::GATE_MACHINE_STATES.encode({vardel::utils::AugerGateCommand::Close}), "[2]");
  EXPECT_EQ(*params::SMART_FILTER_CONFIDENCE.decode("45"), vardel::utils::ConfidenceLevel::VeryHigh);
  // An integer that belongs to no ConfidenceLevel is an error and is not rounded to a neighbour.
  EXPECT_FALSE(params::SMART_FILTER_CONFIDENCE.decode("1").has_value());

  // The f32 field density is given as the integer 32, which must be accepted as 32.0.
  auto crop =
      params::ACTIVE_CROP.decode(R"({"name":"Oats","density":32,"temperature":0,"moisture":0,"moisture_id":4})");
  ASSERT_TRUE(crop.has_value());
  EXPECT_EQ(crop->density, 32.0F);
  // Encoding and decoding again must give an equal record, whatever the exact text in between.
  EXPECT_EQ(*params::ACTIVE_CROP.decode(params::ACTIVE_CROP.encode(*crop)), *crop);
}

TEST(Parameter, JsonValueForTheStoredHook) {
  // Expects the double 0.1, while 0.1F merely widened would be about 0.1000000015, so the value
  // must keep the short decimal form that encode writes.
  EXPECT_EQ(params::WEIGHT_EMA.to_json_value(0.1F), Json(0.1));
  // A non-finite value becomes a JSON null here too, matching the encoded text.
  EXPECT_TRUE(params::WEIGHT_EMA.to_json_value(std::nanf("")).is_null());
  EXPECT_EQ(params::LOADCELL_COUNT.to_json_value(4), Json(4));
  EXPECT_EQ(params::CLOUD_SYNC_STATUS.to_json_value(vardel::utils::SyncStatus::Failed), Json("Failed"));
  EXPECT_EQ(params::LOADCELLS_REVERSAL.to_json_value({true, false}), Json::array({true, false}));
}

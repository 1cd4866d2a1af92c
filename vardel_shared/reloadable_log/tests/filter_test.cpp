// labels: unit logging
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reloadable_log/filter.hpp"
#include "reloadable_log/filter_cache.hpp"
#include "testing/temp_dir.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace filter_test {

using namespace vardel::reloadable_log;
using vardel::log::Level;

// Checks the way from a filter file's text to a yes or no for a level and target. The text is
// cleaned into directives separated by commas, appended to the base directives, and parsed into a
// Filter in which later directives replace earlier ones and the most specific target decides.
// FilterCache joins these steps and remembers the last cleaned text, so its tests depend on the
// order of their calls. Bad input is dropped piece by piece when parsing, but as a whole file when
// reading.
struct CleanCase {
  const char* name;
  std::string file;
  std::string cleaned;
};

class CleanFilterText : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanFilterText, GivesTheDirectivesSeparatedByCommas) {
  auto cleaned = clean_filter_text(GetParam().file);
  // Must be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, GetParam().cleaned);
}

// A kept line ends in a comma, and blank lines after it add none: "a=debug  # noisy\n\nb=trace"
// gives "a=debug,b=trace,". A comment or nothing at the start leaves a lone comma, which the
// parser skips as an empty directive.
INSTANTIATE_TEST_SUITE_P(
    Examples, CleanFilterText,
    ::testing::Values(
        CleanCase{"TwoLinesEachEnded", "a=debug\nb=trace\n", "a=debug,b=trace,"},
        CleanCase{"CommentOnlyWithoutLineBreak", "# only a comment", ","},
        CleanCase{"CommentBlankLineAndLastLineUnended", "a=debug  # noisy\n\nb=trace", "a=debug,b=trace,"},
        CleanCase{"CrLfLineBreaks", "a=debug\r\nb=trace\r\n", "a=debug,b=trace,"},
        CleanCase{"BlanksAroundLineBreaksGoFirstLineIndentStays", "  a=debug  \n\t b=trace \n", "  a=debug,b=trace,"},
        CleanCase{"CommentLinesBetween", "# head\na=debug\n# middle\nb=trace\n", ",a=debug,b=trace,"},
        CleanCase{"EmptyFile", "", ","}, CleanCase{"SingleDirectiveWithoutLineBreak", "warn", "warn,"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CleanFilterText, RefusesTextThatIsNotUtf8) {
  // One bad line refuses the whole text, although "a=debug" before it is fine.
  EXPECT_FALSE(clean_filter_text("a=debug\n\xff\xfe\n").has_value());
  // Nine bytes: eight for "a=debug\n" and one lead byte whose continuation is missing.
  EXPECT_FALSE(clean_filter_text(std::string("a=debug\n\xc3", 9)).has_value());
}

TEST(FilterParse, LevelsTargetsAndMostSpecificWins) {
  Filter f = Filter::parse("info,mcu_comm=debug,mcu_comm::spi=trace,weight=off", LevelFilter::Info);
  EXPECT_TRUE(f.enabled(Level::Info, "rigbridge"));
  EXPECT_FALSE(f.enabled(Level::Debug, "rigbridge"));
  EXPECT_TRUE(f.enabled(Level::Debug, "mcu_comm"));
  // The longest matching target decides: this one falls under mcu_comm=debug, not under the trace
  // directive of its sibling spi.
  EXPECT_FALSE(f.enabled(Level::Trace, "mcu_comm::frequency_deadline_timer"));
  EXPECT_TRUE(f.enabled(Level::Trace, "mcu_comm::spi"));
  EXPECT_FALSE(f.enabled(Level::Error, "weight::processor"));
  // The most verbose level over the whole filter, here set by mcu_comm::spi alone.
  EXPECT_EQ(f.most_verbose(), LevelFilter::Trace);
  EXPECT_EQ(f.text(), "info,mcu_comm=debug,mcu_comm::spi=trace,weight=off");
}

TEST(FilterParse, LaterDirectivesOverrideEarlierOnes) {
  // The filter file's directives come after the base, so they win over it.
  Filter f = Filter::parse(std::string(kBaseDirectives) + ",debug,database::orm=trace", LevelFilter::Info);
  // The later "debug" replaces the base's "info" as the default, and database::orm=trace replaces
  // the base's warn. database::sql is not named again and keeps warn.
  EXPECT_EQ(f.default_level(), LevelFilter::Debug);
  EXPECT_TRUE(f.enabled(Level::Debug, "anything"));
  EXPECT_TRUE(f.enabled(Level::Trace, "database::orm"));
  EXPECT_FALSE(f.enabled(Level::Info, "database::sql"));
  // Replaced directives are printed once, with the winning level, and the default comes first.
  EXPECT_EQ(f.text(), "debug,database::orm=trace,database::sql=warn");
}

TEST(FilterParse, TargetAloneTakesEveryLevelAndEmptyDirectivesAreIgnored) {
  Filter f = Filter::parse(",,gps,,", LevelFilter::Warn);
  EXPECT_TRUE(f.enabled(Level::Trace, "gps::nmea"));
  EXPECT_FALSE(f.enabled(Level::Info, "other"));
  // No directive gives a bare level, so the default passed to parse() stays, and text() writes it
  // out along with the level that "gps" left open.
  EXPECT_EQ(f.text(), "warn,gps=trace");
}

TEST(FilterParse, LevelNamesInAnyCaseAndDigits) {
  EXPECT_EQ(parse_level_filter("WARN"), LevelFilter::Warn);
  EXPECT_EQ(parse_level_filter("Debug"), LevelFilter::Debug);
  // Digits run from 0 for off to 5 for trace; anything beyond gives no value, as an unknown word
  // does.
  EXPECT_EQ(parse_level_filter("0"), LevelFilter::Off);
  EXPECT_EQ(parse_level_filter("5"), LevelFilter::Trace);
  EXPECT_EQ(parse_level_filter("6"), std::nullopt);
  EXPECT_EQ(parse_level_filter("loud"), std::nullopt);
}

TEST(FilterParse, InvalidDirectivesAreSkippedWithANoteAndTheRestApplies) {
  std::vector<std::string> notes;
  Filter f = Filter::parse("info,a=loud,b=debug,=warn,c[x]=trace,d=e=f", LevelFilter::Info,
                           [&](std::string_view n) { notes.emplace_back(n); });
  EXPECT_EQ(f.text(), "info,b=debug");
  // Four of the six directives are refused, with one note each: an unknown level, an empty target,
  // a target with brackets and a second equals sign.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0], "ignoring `a=loud`: invalid level");
  EXPECT_EQ(notes[1], "ignoring `=warn`: invalid target");
}

TEST(FilterParse, OversizedAndTooManyDirectivesAreRefused) {
  std::vector<std::string> notes;
  auto note = [&](std::string_view n) { notes.emplace_back(n); };
  // The limit is exceeded by the target alone, yet the directive after the comma still applies.
  Filter big = Filter::parse(std::string(kMaxDirectiveBytes + 1, 'x') + "=debug,y=debug", LevelFilter::Info, note);
  EXPECT_EQ(big.text(), "info,y=debug");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("directive too long"), std::string::npos);

  // What text() prints parses back to the same filter: a target of 1,019 to 1,024 bytes fits in a
  // directive but not once "=trace" is printed after it, so it is refused.
  for (std::size_t length : {kMaxTargetBytes - 1, kMaxTargetBytes, kMaxTargetBytes + 1, kMaxDirectiveBytes}) {
    SCOPED_TRACE(length);
    const std::string target(length, 't');
    for (const std::string& directive : {target, target + "=warn", target + "=error"}) {
      // Longer ones would be refused for the directive's length, not the target's. With a target
      // of 1,019 bytes, "=warn" still fits at 1,024 and "=error" does not.
      if (directive.size() > kMaxDirectiveBytes) continue;
      notes.clear();
      Filter f = Filter::parse(directive, LevelFilter::Info, note);
      // Uses the same note list, so the checks on notes below cover both parses.
      Filter again = Filter::parse(f.text(), LevelFilter::Info, note);
      EXPECT_EQ(again.text(), f.text());
      if (length <= kMaxTargetBytes) {
        EXPECT_TRUE(notes.empty());
        EXPECT_NE(f.text(), "info");
      } else {
        EXPECT_EQ(f.text(), "info");
        // The single note comes from the first parse; parsing "info" again adds none.
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("target too long"), std::string::npos);
      }
    }
  }

  std::string many;
  // The dot keeps one target from being the start of another, as t1 would be of t10, so a lookup
  // below can match its own directive alone.
  for (std::size_t i = 0; i < kMaxDirectives + 5; ++i) many += "t" + std::to_string(i) + ".=debug,";
  notes.clear();
  Filter lots = Filter::parse(many, LevelFilter::Info, note);
  EXPECT_TRUE(lots.enabled(Level::Debug, "t0."));
  EXPECT_TRUE(lots.enabled(Level::Debug, "t" + std::to_string(kMaxDirectives - 1) + "."));
  // The first directive past the limit is dropped, so its target falls back to the info default.
  EXPECT_FALSE(lots.enabled(Level::Debug, "t" + std::to_string(kMaxDirectives) + "."));
  EXPECT_EQ(notes.size(), 5u);
}

TEST(MainFilter, BaseAloneForAbsentOrEmptyDirectives) {
  // An absent file and an empty text both give the base without a trailing comma; other text is
  // joined to it by one.
  EXPECT_EQ(main_filter_directives(std::nullopt), kBaseDirectives);
  EXPECT_EQ(main_filter_directives(std::string()), kBaseDirectives);
  EXPECT_EQ(main_filter_directives(std::string("a=debug,")), std::string(kBaseDirectives) + ",a=debug,");
  // A comment-only file cleans to "," and builds the base filter itself.
  EXPECT_EQ(Filter::parse(main_filter_directives(std::string(",")), LevelFilter::Info).text(),
            Filter::parse(kBaseDirectives, LevelFilter::Info).text());
}

TEST(FilterCacheTest, ChangedOnlyWhenTheCleanedTextChanges) {
  vardel::testing::TempDir dir;
  auto path = dir / "main.log.filter";
  auto cache = FilterCache::make_now(path);
  EXPECT_EQ(cache.directives(), std::nullopt);
  // changed_now() reads the file again, compares its cleaned text with the stored one and keeps
  // the new one, so each check below is relative to the call before it.
  EXPECT_FALSE(cache.changed_now());  // still missing

  vardel::testing::write_file(path, "a=debug\nb=trace\n");
  EXPECT_TRUE(cache.changed_now());
  EXPECT_EQ(cache.directives(), "a=debug,b=trace,");
  EXPECT_EQ(cache.build().text(), "info,database::orm=warn,database::sql=warn,a=debug,b=trace");

  // A rewrite with the same text, or only another comment, cleans to the same directives.
  vardel::testing::write_file(path, "a=debug\nb=trace\n");
  EXPECT_FALSE(cache.changed_now());
  vardel::testing::write_file(path, "a=debug # x\nb=trace\n");
  EXPECT_FALSE(cache.changed_now());
  vardel::testing::write_file(path, "a=debug\nb=trace\nc=warn");
  EXPECT_TRUE(cache.changed_now());
  EXPECT_EQ(cache.directives(), "a=debug,b=trace,c=warn,");

  std::filesystem::remove(path);
  // Removing the file counts as a change, and build() returns to the base directives.
  EXPECT_TRUE(cache.changed_now());
  EXPECT_EQ(cache.directives(), std::nullopt);
  EXPECT_EQ(cache.build().text(), "info,database::orm=warn,database::sql=warn");
}

TEST(FilterCacheTest, UnreadableOrOversizedFileCountsAsAbsent) {
  vardel::testing::TempDir dir;
  // One byte above the limit is enough to refuse the file; it is not cut to size.
  vardel::testing::write_file(dir / "big", std::string(kMaxFilterFileBytes + 1, 'a'));
  EXPECT_EQ(read_filter_directives(dir / "big"), std::nullopt);
  // 0x80 is a continuation byte without a lead byte, so the text is not UTF-8 and the good first
  // line is lost with it.
  vardel::testing::write_file(dir / "bin", "a=debug\n\x80\n");
  EXPECT_EQ(read_filter_directives(dir / "bin"), std::nullopt);
  // The path exists but is a folder, which must give no directives rather than an error.
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(read_filter_directives(dir / "folder"), std::nullopt);
}

}  // namespace filter_test

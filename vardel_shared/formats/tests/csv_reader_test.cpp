// labels: unit utilities
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "formats/csv_reader.hpp"

namespace {

using vardel::utils::CsvColumns;
using vardel::utils::CsvError;
using vardel::utils::CsvLimits;
using vardel::utils::CsvReader;
using vardel::utils::CsvRecord;

using Rows = std::vector<std::vector<std::string>>;

// rows and lines run in parallel: lines[i] is the line number the reader gave for rows[i]. Records
// delivered before a failure stay in both, so a test can check the error and the rows that came
// before it.
struct Parsed {
  Rows rows;
  std::vector<std::uint64_t> lines;
  std::optional<CsvError> error;
};

// Feeds the text in pieces cut at the given offsets (ascending), then finishes.
Parsed parse_split(std::string_view text, const std::vector<std::size_t>& cuts, CsvLimits limits = {}) {
  CsvReader reader(limits);
  std::vector<CsvRecord> records;
  Parsed parsed;
  std::size_t from = 0;
  // Keeps only the first error. Feeding goes on after a failure, and the calls that then fail as
  // well must not overwrite the kind and line under test.
  auto take = [&](std::expected<void, CsvError> r) {
    if (!r && !parsed.error) parsed.error = r.error();
  };
  // A cut is an offset into the whole text, so cut - from is the length of the piece: "a,b\n" with
  // the cut 2 feeds "a," and then "b\n". Cuts out of order would wrap the unsigned subtraction and
  // feed bytes twice.
  for (const auto cut : cuts) {
    take(reader.feed(text.substr(from, cut - from), records));
    from = cut;
  }
  // With no cuts this is the whole text. A cut at text.size() leaves an empty last piece, while a
  // larger one would make substr throw.
  take(reader.feed(text.substr(from), records));
  // Some results exist only at the end of input: the last row of "a,b\n1,2" has no line end to
  // complete it, and an open quote can only then be called unterminated.
  take(reader.finish(records));
  for (auto& r : records) {
    parsed.rows.push_back(r.fields);
    parsed.lines.push_back(r.line);
  }
  return parsed;
}

Parsed parse(std::string_view text, CsvLimits limits = {}) { return parse_split(text, {}, limits); }

struct CsvCase {
  const char* what;
  std::string text;
  Rows rows;
};

// Built once and shared by the dialect test and the split test, so a case added here is also tried
// with every cut.
const std::vector<CsvCase>& good_cases() {
  static const std::vector<CsvCase> cases = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"CRLF and CR", "a,b\r\n1,2\r3,4\r\n", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"quoted comma, quote and line ends",
       "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n\"two\nlines\",\"cr\r\nlf\"\n",
       {{"a", "b"}, {"x,y", "say \"hi\""}, {"two\nlines", "cr\r\nlf"}}},
      {"empty fields", "a,b,c\n,,\n\"\",x,\"\"\n", {{"a", "b", "c"}, {"", "", ""}, {"", "x", ""}}},
      {"blank lines are skipped", "\n\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"quote inside an unquoted field is data", "a\nab\"c\n", {{"a"}, {"ab\"c"}}},
      {"spaces are kept", " a , b \n 1 ,\" 2 \"\n", {{" a ", " b "}, {" 1 ", " 2 "}}},
      {"byte-order mark dropped",
       "\xEF\xBB\xBF"
       "a,b\n1,2\n",
       {{"a", "b"}, {"1", "2"}}},
      {"partial byte-order mark is data", "\xEF\xBBx\n", {{"\xEF\xBBx"}}},
      {"a lone quoted empty field is a record", "a\n\"\"\n", {{"a"}, {""}}},
      {"nothing at all", "", {}},
  };
  return cases;
}

TEST(CsvReader, Dialect) {
  for (const auto& c : good_cases()) {
    const auto parsed = parse(c.text);
    // The message is streamed only when the expectation fails, which is when error holds a value,
    // so dereferencing it there is valid.
    EXPECT_FALSE(parsed.error.has_value()) << c.what << ": " << parsed.error->to_string();
    EXPECT_EQ(parsed.rows, c.rows) << c.what;
  }
}

TEST(CsvReader, SameRecordsWhereverTheBytesAreSplit) {
  for (const auto& c : good_cases()) {
    const auto whole = parse(c.text);
    // Both ends count: cuts at 0 and at the size give an empty first or last piece. The cuts
    // between fall inside CRLF pairs, doubled quotes and the byte-order mark, where the reader has
    // to carry its state over to the next feed.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      const auto split = parse_split(c.text, {cut});
      EXPECT_EQ(split.rows, whole.rows) << c.what << " cut at " << cut;
      EXPECT_EQ(split.lines, whole.lines) << c.what << " cut at " << cut;
      EXPECT_FALSE(split.error.has_value()) << c.what << " cut at " << cut;
    }
    std::vector<std::size_t> every;  // one byte at a time
    // Starts at 1 because the first piece already begins at 0; "a,b" gives the cuts 1 and 2. The
    // last byte goes in with the final feed of parse_split.
    for (std::size_t i = 1; i < c.text.size(); ++i) every.push_back(i);
    EXPECT_EQ(parse_split(c.text, every).rows, whole.rows) << c.what << " byte by byte";
  }
}

TEST(CsvReader, RecordsKnowTheirLine) {
  const auto parsed = parse("a,b\n\n\"multi\nline\",x\r\n3,4\r5,6\n");
  EXPECT_EQ(parsed.lines, (std::vector<std::uint64_t>{1, 3, 5, 6}));
}

TEST(CsvReader, MalformedInput) {
  struct Bad {
    const char* what;
    std::string text;
    CsvError::Kind kind;
    std::uint64_t line;
    // The header counts as a record too: "a,b\n1,2\n3\n" delivers two before the short row fails.
    std::size_t good_records;  // records delivered before the error
  };
  const std::vector<Bad> cases = {
      {"unterminated quote", "a,b\n1,\"open\n", CsvError::Kind::UnterminatedQuote, 3, 1},
      {"text after closing quote", "a,b\n\"x\"y,2\n", CsvError::Kind::TextAfterQuote, 2, 1},
      {"row shorter than header", "a,b\n1,2\n3\n", CsvError::Kind::UnequalLengths, 3, 2},
      {"row longer than header", "a,b\n1,2,3\n", CsvError::Kind::UnequalLengths, 2, 1},
      {"short last row without line end", "a,b\n1", CsvError::Kind::UnequalLengths, 2, 1},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      const auto parsed = parse_split(c.text, {cut});
      // Must be an ASSERT, since the lines below dereference the error.
      ASSERT_TRUE(parsed.error.has_value()) << c.what << " cut at " << cut;
      EXPECT_EQ(parsed.error->kind, c.kind) << c.what << " cut at " << cut;
      EXPECT_EQ(parsed.error->line, c.line) << c.what << " cut at " << cut;
      EXPECT_EQ(parsed.rows.size(), c.good_records) << c.what << " cut at " << cut;
    }
  }
  EXPECT_EQ(parse("a,b\n1,2,3\n").error->to_string(),
            "CSV error at line 2: found record with 3 fields, but the previous record has 2 fields");
}

TEST(CsvReader, StaysFailedAfterAnError) {
  CsvReader reader;
  std::vector<CsvRecord> out;
  // The quote closes after x and y follows it, which is an error. "a,b\n" would be a good record
  // for a new reader, but this one refuses it and finish as well.
  EXPECT_FALSE(reader.feed("\"x\"y\n", out).has_value());
  EXPECT_FALSE(reader.feed("a,b\n", out).has_value());
  EXPECT_FALSE(reader.finish(out).has_value());
  EXPECT_TRUE(out.empty());
}

TEST(CsvReader, LimitsOnFieldsAndFieldLength) {
  // The first number is the bytes allowed in a field, the second the fields allowed in a record.
  // Each limit is tried at its exact value, which passes, and one above it.
  const CsvLimits small{8, 3};
  EXPECT_FALSE(parse("12345678,b\n", small).error.has_value());
  const auto long_field = parse("123456789,b\n", small);
  ASSERT_TRUE(long_field.error.has_value());
  EXPECT_EQ(long_field.error->kind, CsvError::Kind::FieldTooLong);
  const auto long_quoted = parse("\"1234\"\"5678\"\n", small);  // 9 bytes once unquoted
  ASSERT_TRUE(long_quoted.error.has_value());
  EXPECT_EQ(long_quoted.error->kind, CsvError::Kind::FieldTooLong);

  EXPECT_FALSE(parse("a,b,c\n", small).error.has_value());
  const auto wide = parse("a,b,c,d\n", small);
  ASSERT_TRUE(wide.error.has_value());
  EXPECT_EQ(wide.error->kind, CsvError::Kind::TooManyFields);

  // The default limits.
  EXPECT_FALSE(parse(std::string(vardel::utils::kMaxCsvFieldBytes, 'x')).error.has_value());
  EXPECT_EQ(parse(std::string(vardel::utils::kMaxCsvFieldBytes + 1, 'x')).error->kind, CsvError::Kind::FieldTooLong);
  // n commas separate n + 1 empty fields, so this is one field over the limit.
  EXPECT_EQ(parse(std::string(vardel::utils::kMaxCsvFields, ',')).error->kind, CsvError::Kind::TooManyFields);
}

TEST(CsvColumns, RequiredHeadersByName) {
  // The result follows the order of names, not of the header: entry i is the header position of
  // names[i], so "b" comes first and maps to 3. The repeated "ignored" does no harm because it was
  // not asked for.
  const std::string_view names[] = {"b", "Total cart weight", "a"};
  const CsvRecord header{{"a", "ignored", "Total cart weight", "b", "ignored"}, 1};
  const auto columns = CsvColumns::match(header, names);
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ((*columns)[0], 3u);
  EXPECT_EQ((*columns)[1], 2u);
  EXPECT_EQ((*columns)[2], 0u);

  // Only the case of the first letter differs, which is enough for the column to be missing.
  const auto missing = CsvColumns::match(CsvRecord{{"a", "b", "total cart weight"}, 1}, names);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CsvError::Kind::MissingColumn);
  EXPECT_EQ(missing.error().to_string(), "CSV deserialize error: missing field `Total cart weight`");

  const auto duplicate = CsvColumns::match(CsvRecord{{"a", "b", "Total cart weight", "a"}, 1}, names);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind, CsvError::Kind::DuplicateColumn);
  EXPECT_EQ(duplicate.error().to_string(), "CSV deserialize error: duplicate field `a`");
}

}  // namespace

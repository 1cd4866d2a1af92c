#pragma once

// A small sans-I/O reader of the standard CSV dialect: comma-separated fields, fields optionally in
// double quotes (a doubled quote inside stands for one quote; commas and line ends inside quotes
// are data), records ended by LF, CRLF or CR, blank lines skipped, a UTF-8 byte-order mark at the
// very start dropped, and every record as wide as the first (the header). Bytes go in in pieces of
// any size; complete records come out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardel::utils {

// Longest field and most fields per record the reader accepts (a weight-log row has about a
// dozen short fields).
inline constexpr std::size_t kMaxCsvFieldBytes = 64 * 1024;
inline constexpr std::size_t kMaxCsvFields = 1024;

struct CsvLimits {
  std::size_t max_field_bytes = kMaxCsvFieldBytes;
  std::size_t max_fields = kMaxCsvFields;
};

struct CsvRecord {
  std::vector<std::string> fields;
  std::uint64_t line = 0;  // line on which the record starts, from 1
};

struct CsvError {
  enum class Kind : std::uint8_t {
    UnterminatedQuote,  // the input ended inside a quoted field
    TextAfterQuote,     // something other than a comma or a line end after a closing quote
    FieldTooLong,       // a field beyond max_field_bytes
    TooManyFields,      // a record beyond max_fields
    UnequalLengths,     // a record not as wide as the header
    MissingColumn,      // a required header is not there
    DuplicateColumn,    // a required header is there twice
  };
  Kind kind;
  std::uint64_t line = 0;  // where it was found (0: the header as a whole)
  std::string detail;      // the column name, or the two widths

  std::string to_string() const;
  bool operator==(const CsvError&) const = default;
};

class CsvReader {
 public:
  explicit CsvReader(CsvLimits limits = {}) : limits_(limits) {}

  // Reads the bytes; every record they complete is appended to `out`. After an error the reader
  // keeps failing with it.
  std::expected<void, CsvError> feed(std::string_view bytes, std::vector<CsvRecord>& out);

  // The end of the input: a last record without a line end is appended to `out`; fails when the
  // input ended inside quotes.
  std::expected<void, CsvError> finish(std::vector<CsvRecord>& out);

 private:
  enum class State : std::uint8_t { FieldStart, Unquoted, Quoted, QuoteInQuoted };

  std::optional<CsvError> step(char c, std::vector<CsvRecord>& out);
  std::optional<CsvError> parse(char c, std::vector<CsvRecord>& out);
  std::optional<CsvError> end_field();
  std::optional<CsvError> end_record(std::vector<CsvRecord>& out);
  std::optional<CsvError> append(char c);
  CsvError fail(CsvError::Kind kind, std::string detail = {});

  CsvLimits limits_;
  State state_ = State::FieldStart;
  std::size_t bom_matched_ = 0;
  bool at_start_ = true;
  bool skip_lf_ = false;
  bool prev_cr_ = false;
  bool record_started_ = false;
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 1;
  std::optional<std::size_t> width_;
  std::string field_;
  std::vector<std::string> fields_;
  std::optional<CsvError> error_;
};

// Where each required column stands in a header record.
class CsvColumns {
 public:
  // Fails when a required name is missing or given twice; other headers are ignored.
  static std::expected<CsvColumns, CsvError> match(const CsvRecord& header, std::span<const std::string_view> names);

  // The position in a record of the i-th required name.
  std::size_t operator[](std::size_t i) const { return positions_[i]; }

 private:
  explicit CsvColumns(std::vector<std::size_t> positions) : positions_(std::move(positions)) {}
  std::vector<std::size_t> positions_;
};

}  // namespace vardel::utils

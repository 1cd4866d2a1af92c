/*
 * Parses CSV one byte at a time, so input can be cut at any point between calls of feed(). Bytes
 * pass through step(), which counts lines, into parse(), a state machine that gathers a field,
 * then a record, and appends finished records to the caller's vector. The first record fixes the
 * width for the rest. finish() must follow the last piece, because a record without a line end is
 * still held inside. The first error is stored and returned by later calls. CsvColumns then finds
 * named columns in a header record.
 */
#include "formats/csv_reader.hpp"

#include <fmt/format.h>

namespace vardel::utils {

namespace {
constexpr char kBom[] = {'\xEF', '\xBB', '\xBF'};
}

std::string CsvError::to_string() const {
  const auto at = line == 0 ? std::string("header") : fmt::format("line {}", line);
  switch (kind) {
    case Kind::UnterminatedQuote:
      return fmt::format("CSV parse error at {}: unterminated quoted field", at);
    case Kind::TextAfterQuote:
      return fmt::format("CSV parse error at {}: text after a closing quote", at);
    case Kind::FieldTooLong:
      return fmt::format("CSV parse error at {}: field longer than {} bytes", at, detail);
    case Kind::TooManyFields:
      return fmt::format("CSV parse error at {}: more than {} fields", at, detail);
    case Kind::UnequalLengths:
      return fmt::format("CSV error at {}: {}", at, detail);
    case Kind::MissingColumn:
      return fmt::format("CSV deserialize error: missing field `{}`", detail);
    case Kind::DuplicateColumn:
      return fmt::format("CSV deserialize error: duplicate field `{}`", detail);
  }
  return "CSV error";
}

// Stores the error as well as returning it, which is what makes later feed() and finish() calls
// fail. The line is the one being read now, not the one where the record began.
CsvError CsvReader::fail(CsvError::Kind kind, std::string detail) {
  error_ = CsvError{kind, line_, std::move(detail)};
  return *error_;
}

std::optional<CsvError> CsvReader::append(char c) {
  // Tested before the byte is added, so a field may hold exactly max_field_bytes.
  if (field_.size() >= limits_.max_field_bytes) {
    return fail(CsvError::Kind::FieldTooLong, std::to_string(limits_.max_field_bytes));
  }
  field_.push_back(c);
  return std::nullopt;
}

std::optional<CsvError> CsvReader::end_field() {
  if (fields_.size() >= limits_.max_fields) {
    return fail(CsvError::Kind::TooManyFields, std::to_string(limits_.max_fields));
  }
  fields_.push_back(std::move(field_));
  // A moved-from string has an unspecified value, so it is cleared before the next field uses it.
  field_.clear();
  state_ = State::FieldStart;
  return std::nullopt;
}

std::optional<CsvError> CsvReader::end_record(std::vector<CsvRecord>& out) {
  if (!record_started_) {
    return std::nullopt;  // a blank line
  }
  // The last field has no comma after it and is closed here. For "a," the comma stored "a" and
  // this adds an empty second field.
  if (auto e = end_field()) return e;
  if (!width_) {
    width_ = fields_.size();
  } else if (*width_ != fields_.size()) {
    const auto detail =
        fmt::format("found record with {} fields, but the previous record has {} fields", fields_.size(), *width_);
    // Set directly, not through fail(), to report the line where the record starts; quoted line
    // ends may have moved line_ further on.
    error_ = CsvError{CsvError::Kind::UnequalLengths, record_line_, detail};
    return error_;
  }
  out.push_back(CsvRecord{std::move(fields_), record_line_});
  fields_.clear();
  record_started_ = false;
  return std::nullopt;
}

std::optional<CsvError> CsvReader::step(char c, std::vector<CsvRecord>& out) {
  // Parsing comes before counting, so a line end still belongs to the line it closes and errors
  // carry the right number.
  auto result = parse(c, out);
  // LF, CRLF and CR each end one line, inside quotes too.
  if (c == '\r' || (c == '\n' && !prev_cr_)) ++line_;
  // Kept in a member so that a CRLF split between two pieces counts as one line.
  prev_cr_ = c == '\r';
  return result;
}

std::optional<CsvError> CsvReader::parse(char c, std::vector<CsvRecord>& out) {
  if (skip_lf_) {
    skip_lf_ = false;
    if (c == '\n') return std::nullopt;  // the LF of a CRLF that ended a record
  }
  const bool line_end = c == '\n' || c == '\r';
  // Any byte but a line end starts a record, even a comma or quote. So a line holding only "" is a
  // record with one empty field, not a blank line.
  if (!record_started_ && !line_end) {
    record_started_ = true;
    record_line_ = line_;
  }
  switch (state_) {
    case State::Quoted:
      if (c == '"') {
        // This quote may close the field or be the first of a doubled pair; the next byte decides.
        // In "a""b" the middle two become one quote and the field is a"b.
        state_ = State::QuoteInQuoted;
        return std::nullopt;
      }
      return append(c);
    case State::QuoteInQuoted:
      if (c == '"') {
        state_ = State::Quoted;
        return append('"');
      }
      if (c != ',' && !line_end) {
        return fail(CsvError::Kind::TextAfterQuote);
      }
      state_ = State::Unquoted;  // the field is closed; a separator or line end follows
      [[fallthrough]];
    case State::FieldStart:
    case State::Unquoted:
      if (c == ',') return end_field();
      if (line_end) {
        skip_lf_ = c == '\r';
        state_ = State::FieldStart;
        return end_record(out);
      }
      if (c == '"' && state_ == State::FieldStart) {
        state_ = State::Quoted;
        return std::nullopt;
      }
      state_ = State::Unquoted;  // a quote later in an unquoted field is data
      return append(c);
  }
  return std::nullopt;
}

std::expected<void, CsvError> CsvReader::feed(std::string_view bytes, std::vector<CsvRecord>& out) {
  if (error_) return std::unexpected(*error_);
  std::size_t i = 0;
  // The byte-order mark may itself arrive split over several pieces.
  while (at_start_ && i < bytes.size()) {
    if (bytes[i] == kBom[bom_matched_]) {
      ++i;
      if (++bom_matched_ == sizeof kBom) at_start_ = false;
      continue;
    }
    at_start_ = false;
    // The bytes held back were not a byte-order mark after all, so they are replayed as data. The
    // byte that broke the match is not consumed here; the loop below reads it.
    for (std::size_t k = 0; k < bom_matched_; ++k) {
      if (auto e = step(kBom[k], out)) return std::unexpected(*e);
    }
  }
  for (; i < bytes.size(); ++i) {
    if (auto e = step(bytes[i], out)) return std::unexpected(*e);
  }
  return {};
}

std::expected<void, CsvError> CsvReader::finish(std::vector<CsvRecord>& out) {
  if (error_) return std::unexpected(*error_);
  // The input ended while a possible mark was still being matched, so those bytes are data too.
  if (at_start_) {
    at_start_ = false;
    for (std::size_t k = 0; k < bom_matched_; ++k) {
      if (auto e = step(kBom[k], out)) return std::unexpected(*e);
    }
  }
  // QuoteInQuoted is fine at the end: there the last quote closed the field.
  if (state_ == State::Quoted) {
    return std::unexpected(fail(CsvError::Kind::UnterminatedQuote));
  }
  if (auto e = end_record(out)) return std::unexpected(*e);
  state_ = State::FieldStart;
  return {};
}

std::expected<CsvColumns, CsvError> CsvColumns::match(const CsvRecord& header,
                                                      std::span<const std::string_view> names) {
  std::vector<std::size_t> positions;
  positions.reserve(names.size());
  for (const auto name : names) {
    std::optional<std::size_t> found;
    // The scan goes on after a hit in order to notice a second one. Positions follow the order of
    // names, compared byte for byte: header "b,a,x" with names a, b gives 1, 0.
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
      if (header.fields[i] != name) continue;
      if (found) return std::unexpected(CsvError{CsvError::Kind::DuplicateColumn, header.line, std::string(name)});
      found = i;
    }
    if (!found) return std::unexpected(CsvError{CsvError::Kind::MissingColumn, header.line, std::string(name)});
    positions.push_back(*found);
  }
  return CsvColumns(std::move(positions));
}

}  // namespace vardel::utils

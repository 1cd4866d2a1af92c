#pragma once

// A sans-I/O reader of multipart/form-data bodies: the caller pushes the bytes as they arrive (in
// any pieces) and pulls events; nothing here reads a socket, so tests feed it split at every offset.
//
//   MultipartReader reader(boundary);
//   reader.push(piece);                 // or reader.finish() at the end of the body
//   while (auto event = reader.next()) { ... }   // an error, an event, or nullopt: push more
//
// A field's data comes as any number of Data events between its FieldStart and FieldEnd. The reader
// holds at most the pushed piece plus a delimiter's length, whatever the size of a field.

#include <cstddef>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardel::hostwarden {

// Most bytes of one part's header block, and most header lines in it.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxPartHeaders = 32;
// Longest boundary (RFC 2046 allows 70 characters).
inline constexpr std::size_t kMaxBoundaryBytes = 70;

// The boundary of a "multipart/form-data; boundary=..." Content-Type; nullopt for another type or
// no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct MultipartEvent {
  enum class Kind { FieldStart, Data, FieldEnd };
  Kind kind;
  // FieldStart: the part's header lines (names in lower case) and the name of Content-Disposition.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string name;
  // Data: the next bytes of the field.
  std::string data;
};

class MultipartReader {
 public:
  explicit MultipartReader(std::string boundary);

  void push(std::string_view bytes);
  // The body has ended: a body that stops before its closing delimiter is an error.
  void finish();

  // The next event; nullopt when more bytes are needed or the body has ended (done()). An error
  // text for a broken body; the reader stays failed.
  std::expected<std::optional<MultipartEvent>, std::string> next();
  bool done() const noexcept { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };
  std::expected<bool, std::string> step();  // true when it made progress
  std::expected<void, std::string> parse_headers(std::string_view block);

  std::string dash_boundary_;  // "--" boundary
  std::string delimiter_;      // CRLF "--" boundary
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known not to start a delimiter
  bool finished_ = false;
  bool at_body_start_ = true;  // nothing of the body has been looked at yet
  State state_ = State::Preamble;
  std::string error_;
  std::deque<MultipartEvent> ready_;
};

}  // namespace vardel::hostwarden

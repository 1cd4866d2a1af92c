/*
 * Turns a multipart/form-data body into field events, however the body was cut into pieces. push()
 * just buffers; next() drives step(), a state machine that moves from the preamble to a delimiter,
 * then through headers and body to the next delimiter, until the closing one. Steps queue their
 * events in ready_, which next() hands out before it reports an end or an error. Each step removes
 * what it has dealt with, so the next one starts at the front of buffer_.
 */
#include "hostwarden/multipart.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace vardel::hostwarden {

namespace {

// Strips blanks and tabs but not CR or LF.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value of one parameter (`name=`) of a header value, quoted or not.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
  std::size_t at = 0;
  while (at < value.size()) {
    auto semi = value.find(';', at);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view rest = trim(value.substr(semi + 1));
    // Advances past this ';' alone, so a parameter that does not match is stepped over. In "t; b;
    // name=x" the first pass sees the key "b; name" and moves on; the second sees "name" and
    // returns "x".
    at = semi + 1;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (!utils::ascii_iequals(trim(rest.substr(0, eq)), name)) continue;
    std::string_view raw = trim(rest.substr(eq + 1));
    if (raw.starts_with('"')) {
      std::string out;
      for (std::size_t i = 1; i < raw.size(); ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          out += raw[++i];
        } else if (raw[i] == '"') {
          return out;
        } else {
          out += raw[i];
        }
      }
      return std::nullopt;  // no closing quote
    }
    // Without another ';' the find gives npos, and substr takes the rest.
    return std::string(raw.substr(0, raw.find(';')));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string_view mime = trim(content_type.substr(0, content_type.find(';')));
  if (!utils::ascii_iequals(mime, "multipart/form-data")) return std::nullopt;
  auto boundary = parameter(content_type, "boundary");
  // Accepts 1 to kMaxBoundaryBytes bytes, which also bounds the tail the reader must hold back.
  if (!boundary || boundary->empty() || boundary->size() > kMaxBoundaryBytes) return std::nullopt;
  if (boundary->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return boundary;
}

// The delimiter includes the CRLF before the dashes, so that line break is never handed out as
// field data.
MultipartReader::MultipartReader(std::string boundary)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + boundary) {}

void MultipartReader::push(std::string_view bytes) { buffer_.append(bytes); }

// Only records the end. next() reports the incomplete body once step() can make no more progress
// without reaching Done.
void MultipartReader::finish() { finished_ = true; }

std::expected<std::optional<MultipartEvent>, std::string> MultipartReader::next() {
  for (;;) {
    // Queued events go first, so data found before a broken delimiter or header still reaches the
    // caller ahead of the error.
    if (!ready_.empty()) {
      MultipartEvent event = std::move(ready_.front());
      ready_.pop_front();
      return event;
    }
    if (state_ == State::Failed) return std::unexpected(error_);
    if (state_ == State::Done) return std::nullopt;
    auto progressed = step();
    if (!progressed) {
      // The error text is kept, so later calls return the same failure without parsing again.
      state_ = State::Failed;
      error_ = std::move(progressed).error();
      return std::unexpected(error_);
    }
    if (!*progressed && ready_.empty()) {
      if (finished_) {
        state_ = State::Failed;
        error_ = "incomplete multipart body";
        return std::unexpected(error_);
      }
      return std::nullopt;
    }
  }
}

std::expected<bool, std::string> MultipartReader::step() {
  switch (state_) {
    case State::Preamble: {
      // The first delimiter may start the body or follow a preamble line (after CRLF); elsewhere
      // "--" and the boundary are preamble text, wherever the pieces of the body were cut.
      std::size_t at = std::string::npos;
      if (at_body_start_) {
        if (buffer_.size() < dash_boundary_.size() && dash_boundary_.starts_with(buffer_)) {
          // Once the body has finished, a partial match can no longer grow, so the search below
          // runs and next() reports the failure.
          if (!finished_) return false;  // the start may still become the delimiter
        }
        at_body_start_ = false;
        if (buffer_.starts_with(dash_boundary_)) at = 0;
      }
      if (at == std::string::npos) {
        auto found = buffer_.find(delimiter_);
        // Skips the CRLF so that at points to the dashes, as it does at the body start. With
        // boundary X, "hi\r\n--X" is found at 2, at becomes 4, and 4 + 3 = 7 bytes are erased.
        if (found != std::string::npos) at = found + 2;
      }
      if (at == std::string::npos) {
        // Keep only what could still begin a delimiter.
        if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
        return false;
      }
      buffer_.erase(0, at + dash_boundary_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      // "--" closes the body; otherwise optional blanks and CRLF open the next part.
      if (buffer_.size() < 2) return false;
      if (buffer_.starts_with("--")) {
        // Whatever follows the closing delimiter in the buffer is dropped unread.
        buffer_.clear();
        state_ = State::Done;
        return true;
      }
      auto crlf = buffer_.find("\r\n");
      if (crlf == std::string::npos) {
        // Bounds how much is buffered while waiting for the line to end.
        if (buffer_.size() > 256) return std::unexpected("malformed multipart delimiter");
        return false;
      }
      if (!trim(std::string_view(buffer_).substr(0, crlf)).empty())
        return std::unexpected("malformed multipart delimiter");
      buffer_.erase(0, crlf + 2);
      state_ = State::Headers;
      return true;
    }
    case State::Headers: {
      std::size_t end = std::string::npos;
      std::size_t skip = 0;
      // A part may have no header lines; then a single CRLF ends the block and just 2 bytes are
      // skipped.
      if (buffer_.starts_with("\r\n")) {
        end = 0;
        skip = 2;
      } else {
        end = buffer_.find("\r\n\r\n");
        skip = 4;
      }
      if (end == std::string::npos) {
        if (buffer_.size() > kMaxPartHeaderBytes) return std::unexpected("part headers too large");
        return false;
      }
      // Checked again because one large push can bring an oversized block together with its end.
      if (end > kMaxPartHeaderBytes) return std::unexpected("part headers too large");
      auto parsed = parse_headers(std::string_view(buffer_).substr(0, end));
      if (!parsed) return std::unexpected(std::move(parsed).error());
      buffer_.erase(0, end + skip);
      scanned_ = 0;
      state_ = State::Body;
      return true;
    }
    case State::Body: {
      auto found = buffer_.find(delimiter_, scanned_);
      if (found != std::string::npos) {
        // An empty field yields no Data event, just FieldStart and FieldEnd.
        if (found > 0) ready_.push_back({MultipartEvent::Kind::Data, {}, {}, buffer_.substr(0, found)});
        ready_.push_back({MultipartEvent::Kind::FieldEnd, {}, {}, {}});
        buffer_.erase(0, found + delimiter_.size());
        state_ = State::AfterDelimiter;
        return true;
      }
      // Everything but a tail that could begin a delimiter is the field's data.
      const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
      // Holds back one byte less than a delimiter, since a full one would have been found above.
      // With boundary X the delimiter has 5 bytes: of the 7 in "abc\r\n--", 4 stay and "abc" is
      // given out.
      const std::size_t give = buffer_.size() - keep;
      if (give == 0) {
        scanned_ = 0;
        return false;
      }
      ready_.push_back({MultipartEvent::Kind::Data, {}, {}, buffer_.substr(0, give)});
      buffer_.erase(0, give);
      scanned_ = 0;
      return true;
    }
    case State::Done:
    case State::Failed:
      return false;
  }
  return false;
}

std::expected<void, std::string> MultipartReader::parse_headers(std::string_view block) {
  MultipartEvent start{MultipartEvent::Kind::FieldStart, {}, {}, {}};
  while (!block.empty()) {
    auto end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    // The block comes without its final CRLF, so the last line has no line end and leaves the
    // block empty, which ends the loop.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected("malformed part header");
    // Tested before the line is added, so exactly kMaxPartHeaders lines pass and one more fails.
    if (start.headers.size() == kMaxPartHeaders) return std::unexpected("too many part headers");
    start.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  for (const auto& [name, value] : start.headers) {
    // A missing name becomes an empty string rather than an error; if the header is repeated, the
    // last one decides.
    if (name == "content-disposition") start.name = parameter(value, "name").value_or("");
  }
  // Queued after every line has parsed, so a malformed block never produces a FieldStart.
  ready_.push_back(std::move(start));
  return {};
}

}  // namespace vardel::hostwarden

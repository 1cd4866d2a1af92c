/*
 * Turns a stream of client bytes into HTTP answers and one-line records without touching a socket.
 * feed() appends to one buffer, take_continue() only looks at the head in front of it, and next()
 * consumes at most one whole request per call, so requests sent back to back come out in order.
 * Both parse the head afresh from the buffer, since nothing parsed is kept between calls. A
 * request that cannot be framed sets closing_, after which feed(), take_continue() and next() do
 * nothing more.
 */
#include "devtools/models/farm_service.hpp"

#include "devtools/models/request_record.hpp"

#include <charconv>

namespace vardel::devtools::models {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kFieldsRoute = "/api/farm-management/fields";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Content-Length is taken from the body itself, so a client on a connection that stays open can
// tell where the answer ends.
std::string answer_with(int status, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

struct Head {
  std::string_view method;
  std::string_view target;
  std::size_t content_length = 0;
  bool chunked = false;
  bool close = false;
  bool expects_continue = false;
};

// The request line and the headers that matter here; nullopt when they cannot be read.
std::optional<Head> parse_head(std::string_view head) {
  Head out;
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1" gives the
  // target "/a b". A line with a single space has no version and is refused.
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  out.method = line.substr(0, first);
  out.target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (out.method.empty() || out.target.empty() || !version.starts_with("HTTP/1.")) return std::nullopt;
  // HTTP/1.0 closes after the answer unless a Connection header below says keep-alive; HTTP/1.1
  // stays open unless it says close.
  out.close = version == "HTTP/1.0";
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  bool has_length = false;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    if (same_text(name, "content-length")) {
      std::size_t length = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The number must fill the whole value: "12a", "-1", an empty value and one too large for
      // size_t all make the head malformed.
      if (ec != std::errc{} || ptr != value.data() + value.size()) return std::nullopt;
      // Repeated lengths are accepted when they agree. Two different ones would leave the end of
      // the body undecided.
      if (has_length && length != out.content_length) return std::nullopt;
      has_length = true;
      out.content_length = length;
    } else if (same_text(name, "transfer-encoding")) {
      // The value is not looked at: with any transfer coding the body's end no longer follows from
      // Content-Length, which is all that next() can follow.
      out.chunked = true;
    } else if (same_text(name, "connection")) {
      if (same_text(value, "close")) out.close = true;
      if (same_text(value, "keep-alive")) out.close = false;
    } else if (same_text(name, "expect")) {
      out.expects_continue = same_text(value, "100-continue");
    }
  }
  return out;
}

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

void FarmServiceConnection::feed(std::string_view bytes) {
  if (closing_) return;
  buffer_.append(bytes);
}

std::optional<std::string> FarmServiceConnection::take_continue() {
  if (closing_ || continue_sent_) return std::nullopt;
  const auto end = buffer_.find(kHeadEnd);
  if (end == std::string::npos) return std::nullopt;
  const auto head = parse_head(std::string_view(buffer_).substr(0, end));
  // The terminator was found in the buffer, so the subtraction cannot wrap. Nothing is owed once
  // the body is complete, which includes a length of 0.
  if (!head || !head->expects_continue || buffer_.size() - end - kHeadEnd.size() >= head->content_length) {
    return std::nullopt;
  }
  continue_sent_ = true;
  return std::string("HTTP/1.1 100 Continue\r\n\r\n");
}

std::optional<FarmServiceConnection::Exchange> FarmServiceConnection::next(int status) {
  if (closing_) return std::nullopt;
  if (status < 100 || status > 599) status = 500;
  const auto end = buffer_.find(kHeadEnd);
  if (end == std::string::npos) {
    // An unfinished head may still grow up to the limit; past it the wait ends with an answer and
    // a close.
    if (buffer_.size() <= kMaxRequestBytes) return std::nullopt;
    closing_ = true;
    return Exchange{answer_with(413, "{}", true), "- - 413 (request head too large)"};
  }
  const auto head = parse_head(std::string_view(buffer_).substr(0, end));
  if (!head) {
    closing_ = true;
    return Exchange{answer_with(400, "{}", true), "- - 400 (malformed request head)"};
  }
  std::string record(head->method);
  record += ' ';
  append_escaped(record, head->target, kMaxRecordedBody);
  if (head->chunked) {
    closing_ = true;
    return Exchange{answer_with(501, "{}", true), record + " 501 (chunked body)"};
  }
  const std::size_t body_at = end + kHeadEnd.size();
  // Subtracting from the limit instead of adding to the length keeps a huge Content-Length from
  // wrapping around. With a body starting at 200, lengths up to 65336 pass.
  if (body_at > kMaxRequestBytes || head->content_length > kMaxRequestBytes - body_at) {
    closing_ = true;
    return Exchange{answer_with(413, "{}", true), record + " 413 (body too large)"};
  }
  // Nothing has been consumed yet, so the next call starts again from the same head with more
  // bytes behind it.
  if (buffer_.size() - body_at < head->content_length) return std::nullopt;

  const std::string_view body = std::string_view(buffer_).substr(body_at, head->content_length);
  // A prefix match, so a query string or a longer path after the route counts as well.
  const bool fields = head->method == "GET" && head->target.starts_with(kFieldsRoute);
  const bool success = status >= 200 && status < 300;
  const bool close = head->close;
  Exchange exchange{answer_with(status, fields && success ? "[]" : "{}", close), std::move(record)};
  exchange.record += ' ';
  exchange.record += std::to_string(status);
  if (!body.empty()) {
    exchange.record += ' ';
    append_escaped(exchange.record, body, kMaxRecordedBody);
  }
  // head and body are views into buffer_, so the record must be finished before this. Bytes of a
  // following request move to the front and wait for the next call.
  buffer_.erase(0, body_at + head->content_length);
  // The next request may be owed a "100 Continue" of its own.
  continue_sent_ = false;
  if (close) closing_ = true;
  return exchange;
}

}  // namespace vardel::devtools::models

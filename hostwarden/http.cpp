/*
 * Holds the parts of the request and answer model that need no connection: header lookup, an
 * in-memory body reader, ready-made answers and percent-decoding. Header access compares names
 * through same_name, so get(), set() and remove() agree on what counts as the same field. The text
 * and JSON answers pass through typed_response, and past_client_share builds on text_response.
 * Apart from the reader behind body_from_text, which remembers whether it has been read, the
 * functions keep no state between calls.
 */
#include "hostwarden/http.hpp"

#include <algorithm>
#include <utility>

#include "hostwarden/transport/client_account.hpp"
#include "text/ascii.hpp"

namespace vardel::hostwarden {

// A null account is caught here, before address() is called on it; the Request overload relies on
// this check.
std::string client_of(const std::shared_ptr<ClientAccount>& account) {
  return account ? account->address() : std::string();
}
std::string client_of(const Request& request) { return client_of(request.account); }

namespace {

bool same_name(std::string_view a, std::string_view b) noexcept { return utils::ascii_iequals(a, b); }

// Gives its whole text as one piece, then the end. An empty text ends at once, so a caller never
// receives an empty piece.
class TextBody final : public BodyReader {
 public:
  TextBody(std::string text, std::uint64_t limit) : text_(std::move(text)), limit_(limit) {}

  boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    if (done_) co_return std::optional<std::string>{};
    // Set before the checks, so the text is moved out at most once and a call after TooLarge
    // reports the end.
    done_ = true;
    // The limit is inclusive: with a limit of 5, five bytes pass and six fail.
    if (text_.size() > limit_) co_return std::unexpected(BodyError::TooLarge);
    if (text_.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(text_));
  }

 private:
  std::string text_;
  std::uint64_t limit_;
  bool done_ = false;
};

// Gives 0 to 15, or -1 for any other character, which percent_decode tests for before combining
// digits.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The view points into the stored field, so it must not be used after that field is changed or
// removed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (same_name(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

// The new field goes to the end: setting A in the list A, B leaves B, A.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

// Keeps earlier fields of the same name; get() still returns the oldest of them.
void Headers::add(std::string_view name, std::string value) {
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return same_name(field.name, name); });
}

std::optional<std::string_view> request_authority(const RequestHead& head) {
  // Presence decides, not content: an authority that is set but empty still wins over Host. The
  // view lives no longer than head.
  if (head.authority) return std::string_view(*head.authority);
  return head.headers.get("host");
}

std::string_view version_text(HttpVersion version) noexcept {
  switch (version) {
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      return "HTTP/2.0";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "HTTP/1.1";
}

std::shared_ptr<BodyReader> body_from_text(std::string text, std::uint64_t limit) {
  // The size is not checked here; a text over the limit shows up as TooLarge on the first next().
  return std::make_shared<TextBody>(std::move(text), limit);
}

std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {
Response typed_response(int status, std::string_view content_type, std::string body) {
  Response response;
  response.status = status;
  response.headers.set("content-type", std::string(content_type));
  response.body = std::move(body);
  return response;
}
}  // namespace

Response text_response(int status, std::string text) { return typed_response(status, kTextPlain, std::move(text)); }

Response json_response(int status, std::string json_text) {
  return typed_response(status, kApplicationJson, std::move(json_text));
}

Response past_client_share(std::string_view held) {
  // The caller's words land mid-sentence: "commands queued" gives "too many commands queued for
  // this client".
  return text_response(503, "Service unavailable: too many " + std::string(held) + " for this client");
}

Response empty_response(int status) {
  Response response;
  response.status = status;
  return response;
}

// Decodes in one pass and never rescans its output, so "%2541" becomes "%41", and "%2B" stays '+'
// even with plus_as_space. The result may contain any byte, including zero.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment passes the '%'.
      i += 2;
    } else if (plus_as_space && c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vardel::hostwarden

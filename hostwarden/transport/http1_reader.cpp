#include "hostwarden/transport/http1_reader.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/detail/rfc7230.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace vardel::hostwarden {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kBadRequest = "Bad request";
constexpr std::string_view kFieldsTooLarge = "Request header fields too large";
constexpr std::string_view kCodingNotImplemented = "Transfer coding not implemented";

// The transfer codings the Transfer-Encoding fields list, in order (empty list elements skipped).
std::vector<std::string_view> transfer_codings(const http::request<http::buffer_body>& req) {
  std::vector<std::string_view> codings;
  for (const auto& field : req) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (!list.empty()) {
      const std::size_t comma = std::min(list.find(','), list.size());
      std::string_view coding = list.substr(0, comma);
      list.remove_prefix(std::min(comma + 1, list.size()));
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  return codings;
}

// Whether a chunk line's extensions (the bytes between its size and its CRLF) are what RFC 9112
// section 7.1.1 allows and nothing more:
//   chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// The parser ends a quoted value only at its quote, so it took a bare LF, NUL or DEL inside one;
// a front end that ends the line at that LF frames the body otherwise, and what follows it is a
// request the front end never saw.
bool chunk_extensions_in_grammar(std::string_view ext) {
  std::size_t at = 0;
  const auto blanks = [&] {
    while (at < ext.size() && (ext[at] == ' ' || ext[at] == '\t')) ++at;
  };
  const auto token = [&] {
    const std::size_t from = at;
    while (at < ext.size() && http::detail::is_token_char(ext[at])) ++at;
    return at > from;
  };
  const auto quoted = [&] {
    for (++at; at < ext.size(); ++at) {
      if (ext[at] == '"') {
        ++at;
        return true;
      }
      if (ext[at] == '\\') {
        if (++at == ext.size() || !http::detail::is_qpchar(ext[at])) return false;
      } else if (!http::detail::is_qdchar(ext[at])) {
        return false;
      }
    }
    return false;
  };
  while (at < ext.size()) {
    blanks();
    if (at == ext.size() || ext[at] != ';') return false;
    ++at;
    blanks();
    if (!token()) return false;
    const std::size_t name_end = at;
    blanks();
    if (at == ext.size() || ext[at] != '=') {
      at = name_end;  // the blanks belong to the next extension, which must follow
      continue;
    }
    ++at;
    blanks();
    if (at < ext.size() && ext[at] == '"' ? !quoted() : !token()) return false;
  }
  return true;
}

HttpVersion version_of(unsigned version) {
  return version == 10 ? HttpVersion::Http10 : version >= 20 ? HttpVersion::Http2 : HttpVersion::Http11;
}

}  // namespace

struct Http1Reader::Impl {
  // Sees every chunk line the parser takes (the parser calls it with the line's extensions, which
  // point into the bytes it was given) before the parser goes on.
  struct ChunkLines {
    // Where the last chunk's line ends (its CRLF, then the trailer section), once it has come.
    const char* trailers = nullptr;

    void operator()(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
      if (!chunk_extensions_in_grammar({extensions.data(), extensions.size()})) {
        ec = http::error::bad_chunk_extension;
        return;
      }
      if (size == 0) trailers = extensions.data() + extensions.size();
    }
  };

  beast::flat_buffer buffer{kMaxReaderBytes};
  ChunkLines chunk_lines;  // (before the parser, which keeps a reference to it)
  std::optional<http::request_parser<http::buffer_body>> parser;
  // The last two bytes already scanned for a folded line (a line that begins with a blank).
  char last[2] = {0, 0};
  bool folded = false;

  // Scans bytes of a field section (the head, or the trailers) for CRLF followed by a space or tab
  // (obs-fold), across puts.
  void scan_fields(std::string_view bytes) {
    for (char c : bytes) {
      if ((c == ' ' || c == '\t') && last[0] == '\r' && last[1] == '\n') folded = true;
      last[0] = last[1];
      last[1] = c;
    }
  }

  std::string_view pending() const noexcept { return {static_cast<const char*>(buffer.data().data()), buffer.size()}; }
};

Http1Reader::Http1Reader() : impl_(std::make_unique<Impl>()) { begin(); }
Http1Reader::~Http1Reader() = default;

std::span<char> Http1Reader::prepare() {
  auto& buffer = impl_->buffer;
  std::size_t room = std::min(kReaderReadBytes, buffer.max_size() - buffer.size());
  // A read takes the room the buffer already has: asking for a whole read's worth each time made the
  // buffer allocate and copy itself anew for every read, 16 KiB for each byte of a client that sends
  // a byte at a time.
  constexpr std::size_t kSmallestRoom = 1024;
  const std::size_t free = buffer.capacity() - buffer.size();
  if (free >= kSmallestRoom) room = std::min(room, free);
  auto space = buffer.prepare(room);
  return {static_cast<char*>(space.data()), space.size()};
}

void Http1Reader::commit(std::size_t n) { impl_->buffer.commit(n); }

std::size_t Http1Reader::buffered() const noexcept { return impl_->buffer.size(); }
std::string_view Http1Reader::pending() const noexcept { return impl_->pending(); }
void Http1Reader::discard_pending() noexcept { impl_->buffer.consume(impl_->buffer.size()); }
void Http1Reader::shrink() noexcept {
  if (impl_->buffer.size() == 0) impl_->buffer.shrink_to_fit();
}

void Http1Reader::begin() {
  impl_->parser.emplace();
  impl_->parser->header_limit(kMaxHeadBytes);
  impl_->parser->body_limit(boost::none);  // the route's limit is counted by the body's reader
  impl_->chunk_lines = {};
  impl_->parser->on_chunk_header(impl_->chunk_lines);
  impl_->last[0] = impl_->last[1] = 0;
  impl_->folded = false;
  head_ = RequestHead{};
  refusal_ = {};
}

Http1Reader::Step Http1Reader::refuse(int status, std::string_view text) {
  refusal_ = {status, text};
  return Step::Refused;
}

Http1Reader::Step Http1Reader::read_head() {
  auto& parser = *impl_->parser;
  try {
    while (!parser.is_header_done()) {
      beast::error_code ec;
      const std::size_t used = parser.put(impl_->buffer.data(), ec);
      impl_->scan_fields(impl_->pending().substr(0, used));
      impl_->buffer.consume(used);
      if (ec == http::error::need_more) {
        // The parser counts the head against its limit; the buffer holds at most one read more.
        if (impl_->buffer.size() >= impl_->buffer.max_size()) return refuse(431, kFieldsTooLarge);
        return Step::NeedMore;
      }
      if (ec == http::error::header_limit) return refuse(431, kFieldsTooLarge);
      if (ec) return refuse(400, kBadRequest);
    }
  } catch (const std::exception&) {
    return refuse(400, kBadRequest);
  }
  const auto& req = parser.get();
  // One Host, required in HTTP/1.1, and no folded lines: what a proxy in front and this server
  // take for the request must be the same.
  const auto hosts =
      std::count_if(req.begin(), req.end(), [](const auto& field) { return field.name() == http::field::host; });
  if (impl_->folded || hosts > 1 || (hosts == 0 && req.version() >= 11)) return refuse(400, kBadRequest);
  // A body is framed by chunked or by its length, never by the end of a request. The parser takes a
  // Transfer-Encoding whose last coding is not chunked (gzip, identity, "chunked, identity") for a
  // request without a body, and HTTP/1.0 has no transfer codings at all: either way the bytes after
  // the head would be read as the next request, where a proxy in front sees a body.
  // One Content-Length of digits alone: the parser also takes the same length given twice, in two
  // fields or as a list ("6, 6"), which a proxy in front may read otherwise or refuse.
  const auto lengths = std::count_if(req.begin(), req.end(),
                                     [](const auto& field) { return field.name() == http::field::content_length; });
  if (lengths > 1) return refuse(400, kBadRequest);
  if (lengths == 1) {
    const std::string_view digits = req[http::field::content_length];
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(400, kBadRequest);
    }
  }
  // The last coding must be chunked as written: the parser also takes a list it stops reading at a
  // byte no coding may hold ("chunked\xff") for chunked.
  if (req.find(http::field::transfer_encoding) != req.end()) {
    const auto codings = transfer_codings(req);
    if (req.version() < 11 || !parser.chunked() || codings.empty() || !beast::iequals(codings.back(), "chunked")) {
      return refuse(400, kBadRequest);
    }
    // Chunked is the one coding this server takes off; a body under another one would reach the
    // handler still encoded.
    if (codings.size() != 1) return refuse(501, kCodingNotImplemented);
  }

  head_.method = std::string(req.method_string());
  head_.target = std::string(req.target());
  auto question = head_.target.find('?');
  head_.path = head_.target.substr(0, question);
  if (question != std::string::npos) head_.query = head_.target.substr(question + 1);
  head_.version = version_of(req.version());
  for (const auto& field : req) head_.headers.add(field.name_string(), std::string(field.value()));
  // The length comes from the parser, which has checked the header (one value, digits only).
  if (auto declared = parser.content_length()) head_.content_length = *declared;
  return Step::Ready;
}

Http1Reader::Step Http1Reader::read_body(std::span<char> out, std::size_t& got) {
  got = 0;
  auto& parser = *impl_->parser;
  if (parser.is_done()) return Step::Done;
  // Beast's chunk reader takes for granted that a read brings at least the five bytes of the
  // shortest last chunk ("0\r\n\r\n"; it asserts so when it comes back to one), which a client
  // that sends a byte at a time breaks. The rest of a chunked message is never shorter than that,
  // so waiting for five bytes never stalls one.
  constexpr std::size_t kShortestChunkEnd = 5;
  try {
    for (;;) {
      if (parser.chunked() && impl_->buffer.size() < kShortestChunkEnd) return Step::NeedMore;
      parser.get().body().data = out.data();
      parser.get().body().size = out.size();
      beast::error_code ec;
      const std::size_t used = parser.put(impl_->buffer.data(), ec);
      if (const char* trailers = std::exchange(impl_->chunk_lines.trailers, nullptr); trailers != nullptr && !ec) {
        // The parser joins a folded trailer line to the one before; a front end may read it as a
        // field of its own. Refused like a folded head line.
        const std::string_view taken = impl_->pending().substr(0, used);
        impl_->scan_fields(taken.substr(static_cast<std::size_t>(trailers - taken.data())));
      }
      impl_->buffer.consume(used);
      got = out.size() - parser.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) return refuse(400, kBadRequest);
      if (impl_->folded) return refuse(400, kBadRequest);
      // One put takes one step: chunk data, or a whole chunk size line, or the last chunk's line
      // with the trailer section. A line or a trailer section that came whole in one read is
      // bounded like one that did not.
      if (got == 0 && used > kMaxHeadBytes) {
        return parser.is_done() ? refuse(431, kFieldsTooLarge) : refuse(400, kBadRequest);
      }
      if (got > 0) return Step::Ready;
      if (parser.is_done()) return Step::Done;
      if (ec == http::error::need_more || used == 0) {
        if (impl_->buffer.size() < kMaxHeadBytes) return Step::NeedMore;
        // The parser waits for the end of a line that does not come: a chunk size line (its
        // extensions) or, after the last chunk's line, the end of the trailer section.
        std::string_view waiting = impl_->pending();
        if (waiting.starts_with("\r\n")) waiting.remove_prefix(2);
        return waiting.find("\r\n") == std::string_view::npos ? refuse(400, kBadRequest) : refuse(431, kFieldsTooLarge);
      }
    }
  } catch (const std::exception&) {
    return refuse(400, kBadRequest);
  }
}

Http1Reader::Step Http1Reader::end_of_input() {
  auto& parser = *impl_->parser;
  if (parser.is_done()) return Step::Done;
  if (!parser.got_some()) return refuse(0, {});
  beast::error_code ec;
  parser.put_eof(ec);
  if (!ec && parser.is_done()) return Step::Done;
  return refuse(0, {});
}

bool Http1Reader::keep_alive() const { return impl_->parser->keep_alive(); }

bool Http1Reader::expects_continue() const {
  return beast::iequals(impl_->parser->get()[http::field::expect], "100-continue");
}

bool Http1Reader::done() const { return impl_->parser->is_done(); }

bool Http1Reader::nothing_yet() const { return !impl_->parser->got_some() && impl_->buffer.size() == 0; }

}  // namespace vardel::hostwarden

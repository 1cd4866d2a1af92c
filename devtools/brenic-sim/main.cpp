// brenic-sim: a stand-in of the log-upload service for ./run.sh, so that logferry's uploads of the
// rotated, compressed logs land where a person can look at them. Runs until SIGINT or SIGTERM.
//
//   brenic-sim [--port N] [--store DIR] [--keep-bytes N] [--record PATH] [--status-file PATH]
//
//   --port N             where to listen on 127.0.0.1 and ::1 (default 7670)
//   --store DIR          where the received files are kept, as DIR/<serial>/<file name>
//                        (default brenic-sim-store)
//   --keep-bytes N       the most bytes DIR keeps (default 64 MiB): past it the oldest files are
//                        removed; an upload larger than this or than 16 MiB is refused with 413
//   --record PATH        one line per request is appended there (default brenic-sim-requests.log):
//                        "2026-03-01T12:34:56.789Z POST /api/upload/device 201 VD-1/main.log-....gz
//                        (1234 bytes, tag t)"; past 4 MiB the file moves to PATH.1; standard output
//                        gets the same lines
//   --status-file PATH   a control file: while it holds a status (for example 500), every request is
//                        answered with it; read at each request
//
// Routes (each needs an Authorization "Bearer <token>", any token, else 401; the file is named by the
// headers Ostrand-Serial-Number and Ostrand-File-Name, else 400):
//   GET  /api/upload/status   200 when it holds the file, 204 when it does not
//   POST /api/upload/device   a multipart/form-data body with one part named "file": 201 once kept,
//                             304 when it holds the file already, 400 for another body
//   anything else             404
// A request's body is read to its end also when it is refused, so the connection stays usable.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devtools/models/loopback_server.hpp"
#include "devtools/models/request_record.hpp"
#include "devtools/models/stand_in_options.hpp"
#include "devtools/models/upload_store.hpp"
#include "hostwarden/multipart.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using vardel::devtools::models::record_request;
using vardel::devtools::models::status_in_file;
using vardel::devtools::models::UploadStore;
using vardel::hostwarden::MultipartEvent;
using vardel::hostwarden::MultipartReader;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxConnections = 64;
// The largest file one upload may bring, and the framing a multipart body adds around it.
constexpr std::uintmax_t kMaxUploadBytes = 16 * 1024 * 1024;
constexpr std::uintmax_t kMultipartFraming = 64 * 1024;
// Uploads received at once (each writes a file of up to kMaxUploadBytes); logferry sends one at a time.
constexpr std::size_t kMaxUploadsAtOnce = 2;
// A whole request, head and body, within this time: a byte now and then is not progress. At the
// largest upload that asks for 140 KB/s, on loopback.
constexpr std::chrono::seconds kRequestDeadline{120};
// The answer (a few hundred bytes) is taken by the client within this time.
constexpr std::chrono::seconds kAnswerDeadline{30};
constexpr std::size_t kMaxRecordedText = 256;

struct Settings : vardel::devtools::models::HttpStandInOptions {
  Settings() : HttpStandInOptions{7670, "brenic-sim-requests.log", {}} {}
  std::string store = "brenic-sim-store";
  std::uintmax_t keep_bytes = 64 * 1024 * 1024;
};

constexpr vardel::devtools::models::StandInUsage kUsage{
    "brenic-sim", "[--port N] [--store DIR] [--keep-bytes N] [--record PATH] [--status-file PATH]",
    "stand-in of the log-upload service"};

std::string take_option(Settings& settings, std::string_view option, std::string_view value) {
  using namespace vardel::devtools::models;
  if (auto taken = take_http_option(settings, option, value)) return *taken;
  if (option == "--keep-bytes") return number_option(option, value, settings.keep_bytes, true);
  if (option == "--store") return text_option(value, settings.store);
  return unknown_option(option);
}

std::string escaped(std::string_view text) { return vardel::devtools::models::escaped(text, kMaxRecordedText); }

struct Service {
  Settings settings;
  UploadStore store;
  std::size_t uploads = 0;  // being received now
};

using Parser = http::request_parser<http::buffer_body>;

// Reads the request's body to its end, handing each piece to `piece`.
template <class Piece>
asio::awaitable<beast::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                             Piece piece) {
  std::array<char, 64 * 1024> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0) piece(std::string_view(chunk.data(), got));
  }
  co_return beast::error_code{};
}

struct Answer {
  http::status status = http::status::ok;
  std::string note;  // for the record
  std::string body;  // JSON; none for 204 and 304
};

// The status for a body that could not be read: too large, or the connection is gone.
Answer unreadable(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return {http::status::payload_too_large, "(body too large)", R"({"message":"too large"})"};
  return {http::status::bad_request, "(body unreadable: " + ec.message() + ")", {}};
}

// What a request gets, decided from its head: an answer (its body is then read and dropped), or
// an upload to receive under `key`.
struct Decision {
  std::optional<Answer> answer;
  std::string key;
  std::string boundary;
  std::string tag;
};

// An upload's body into a new file of the store: one part named "file", nothing else.
asio::awaitable<Answer> receive(Service& service, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                Parser& parser, std::uintmax_t limit, Decision decision) {
  const std::string& key = decision.key;
  const fs::path incoming = service.store.incoming();
  const int fd = ::open(incoming.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) co_return Answer{http::status::internal_server_error, "(cannot write " + incoming.string() + ")", "{}"};
  ++service.uploads;
  MultipartReader reader(std::move(decision.boundary));
  std::string refused;
  bool too_large = false;
  std::size_t fields = 0;
  bool in_file = false;
  std::uintmax_t written = 0;
  const auto drain = [&] {
    while (refused.empty()) {
      auto event = reader.next();
      if (!event) {
        refused = event.error();
        return;
      }
      if (!*event) return;
      switch ((*event)->kind) {
        case MultipartEvent::Kind::FieldStart:
          if (++fields > 1 || (*event)->name != "file") refused = "one part named \"file\" is expected";
          in_file = true;
          break;
        case MultipartEvent::Kind::Data:
          if (in_file && ::write(fd, (*event)->data.data(), (*event)->data.size()) !=
                             static_cast<ssize_t>((*event)->data.size())) {
            refused = "cannot write the file";
          }
          written += (*event)->data.size();
          if (written > limit) {
            too_large = true;
            refused = "larger than " + std::to_string(limit) + " bytes";
          }
          break;
        case MultipartEvent::Kind::FieldEnd:
          in_file = false;
          break;
      }
    }
  };
  const auto ec = co_await read_body(stream, buffer, parser, [&](std::string_view piece) {
    if (!refused.empty()) return;
    reader.push(piece);
    drain();
  });
  if (!ec && refused.empty()) {
    reader.finish();
    drain();
    if (refused.empty() && fields == 0) refused = "no file in the form";
  }
  ::close(fd);
  --service.uploads;
  if (ec) {
    UploadStore::discard(incoming);
    co_return unreadable(ec);
  }
  if (too_large) {
    UploadStore::discard(incoming);
    co_return Answer{http::status::payload_too_large, "(" + refused + ")", R"({"message":"too large"})"};
  }
  if (!refused.empty()) {
    UploadStore::discard(incoming);
    co_return Answer{http::status::bad_request, "(" + refused + ")", R"({"message":"bad form"})"};
  }
  auto kept = service.store.keep(incoming, key);
  if (!kept) co_return Answer{http::status::internal_server_error, "(" + kept.error() + ")", "{}"};
  std::string note = "(" + std::to_string(written) + " bytes, tag " + decision.tag;
  if (!kept->empty()) {
    note += "; removed " + std::to_string(kept->size()) + " older, to keep at most " +
            std::to_string(service.store.keep_bytes()) + " bytes";
  }
  co_return Answer{http::status::created, note + ")", R"({"stored":true})"};
}

std::optional<std::string_view> field(const Parser& parser, std::string_view name) {
  const auto& header = parser.get();
  const auto it = header.find(beast::string_view(name.data(), name.size()));
  if (it == header.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

Decision decide(const Service& service, const Parser& parser) {
  const auto now = [](http::status status, std::string note, std::string body = "{}") {
    return Decision{Answer{status, std::move(note), std::move(body)}, {}, {}, {}};
  };
  if (const auto status = status_in_file(service.settings.status_file)) {
    return now(static_cast<http::status>(*status), "(status file)");
  }
  const std::string_view target(parser.get().target().data(), parser.get().target().size());
  const auto method = parser.get().method();
  const bool is_check = method == http::verb::get && target == "/api/upload/status";
  const bool is_upload = method == http::verb::post && target == "/api/upload/device";
  if (!is_check && !is_upload) return now(http::status::not_found, {});

  const auto authorization = field(parser, "Authorization");
  if (!authorization || !authorization->starts_with("Bearer ") || authorization->size() == 7) {
    return now(http::status::unauthorized, "(no bearer token)", R"({"message":"unauthorized"})");
  }
  const auto key = UploadStore::key(field(parser, "Ostrand-Serial-Number").value_or(""),
                                    field(parser, "Ostrand-File-Name").value_or(""));
  if (!key) return now(http::status::bad_request, "(no usable file name or serial)");
  const std::string shown = escaped(*key);
  if (is_check) {
    if (service.store.holds(*key)) return now(http::status::ok, shown);
    return now(http::status::no_content, shown, {});
  }
  if (service.store.holds(*key)) return now(http::status::not_modified, shown, {});
  auto boundary = vardel::hostwarden::multipart_boundary(field(parser, "Content-Type").value_or(""));
  if (!boundary) return now(http::status::bad_request, shown + " (not a multipart form)");
  if (service.uploads >= kMaxUploadsAtOnce) {
    return now(http::status::service_unavailable, shown + " (too many uploads at once)");
  }
  return Decision{std::nullopt, *key, std::move(*boundary), escaped(field(parser, "Ostrand-Tag").value_or(""))};
}

asio::awaitable<void> session(Service& service, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const std::uintmax_t upload_limit = std::min(kMaxUploadBytes, service.settings.keep_bytes);
  for (;;) {
    Parser parser;
    parser.body_limit(upload_limit + kMultipartFraming);
    stream.expires_after(kRequestDeadline);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    (void)n;
    if (ec == http::error::body_limit) {
      // (a declared length past the limit, told before anything is read)
      record_request(service.settings.record, std::string(parser.get().method_string()) + ' ' +
                                                  escaped(parser.get().target()) + " 413 (body too large)");
      http::response<http::string_body> res{http::status::payload_too_large, parser.get().version(),
                                            R"({"message":"too large"})"};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, kNoThrow);
      break;
    }
    if (ec) break;
    if (const auto expect = field(parser, "Expect"); expect && beast::iequals(*expect, "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      auto [cec, cn] = co_await http::async_write(stream, go_on, kNoThrow);
      (void)cn;
      if (cec) break;
    }
    Decision decision = decide(service, parser);
    Answer reply;
    if (decision.answer) {
      reply = std::move(*decision.answer);
      const auto body_ec = co_await read_body(stream, buffer, parser, [](std::string_view) {});
      if (body_ec) reply = unreadable(body_ec);
    } else {
      const std::string shown = escaped(decision.key);
      reply = co_await receive(service, stream, buffer, parser, upload_limit, std::move(decision));
      reply.note = shown + ' ' + reply.note;
    }
    const auto& req = parser.get();
    std::string line = std::string(req.method_string()) + ' ' + escaped(req.target()) + ' ' +
                       std::to_string(static_cast<unsigned>(reply.status));
    if (!reply.note.empty()) line += ' ' + reply.note;
    record_request(service.settings.record, line);

    http::response<http::string_body> res{reply.status, req.version()};
    if (reply.status != http::status::no_content && reply.status != http::status::not_modified) {
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(reply.body);
    }
    // After a body that could not be read to its end, the stream holds no next request.
    res.keep_alive(req.keep_alive() && parser.is_done());
    res.prepare_payload();
    stream.expires_after(kAnswerDeadline);
    auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (const auto done = vardel::devtools::models::read_options(argc, argv, kUsage, settings, take_option)) return *done;
  Service service{settings, UploadStore(settings.store, settings.keep_bytes)};
  if (!service.store.error().empty()) {
    std::fprintf(stderr, "brenic-sim: %s\n", service.store.error().c_str());
    return 1;
  }
  const std::string failed = vardel::devtools::models::serve_loopback(
      settings.port, kMaxConnections, [&service](tcp::socket socket) { return session(service, std::move(socket)); },
      [&service] {
        std::printf(
            "brenic-sim: serving the log-upload stand-in on port %u; files kept in %s (%zu files, %ju bytes; at "
            "most %ju bytes); requests go to %s\n",
            service.settings.port, service.settings.store.c_str(), service.store.files(), service.store.bytes(),
            service.store.keep_bytes(), service.settings.record.c_str());
        std::fflush(stdout);
      });
  if (!failed.empty()) {
    std::fprintf(stderr, "brenic-sim: %s\n", failed.c_str());
    return 1;
  }
  return 0;
}

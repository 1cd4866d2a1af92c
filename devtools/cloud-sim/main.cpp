// cloud-sim: a stand-in of the cloud API for ./run.sh, so that the development board meets the cloud
// the way a provisioned cart does: tlsforge gets the web server's certificate pair, tunnelplan its
// tunnel port, and fixcaster's positions and eventrelay's channel sign-ins get an answer. Runs until
// SIGINT or SIGTERM.
//
//   cloud-sim [--port N] [--certs DIR] [--record PATH] [--status-file PATH] [--tunnel-port N]
//
//   --port N             where to listen on 127.0.0.1 and ::1 (default 7660)
//   --certs DIR          the certificate pair the cloud issues: DIR/bundle.cert and DIR/privkey.pem
//                        (PEM), read at each request (run.sh makes them with openssl)
//   --record PATH        one line per request is appended there (default cloud-sim-requests.log):
//                        "2026-03-01T12:34:56.789Z GET /controller/certs/korvalin 200 (...)"; past
//                        4 MiB the file moves to PATH.1; standard output gets the same lines
//   --status-file PATH   a control file: while it holds a status (for example 500), every request is
//                        answered with it and an empty object; read at each request
//   --tunnel-port N      the remote port of the SSH tunnel it assigns (default 10022)
//
// Routes:
//   GET  /controller/certs/<line>[?cert_expiry=S]  the pair as a gzip-compressed tar (members
//        "bundle.cert" and "privkey.pem"); 204 when S is at or past the pair's expiry (the caller has
//        it already); 404 when DIR holds no readable pair
//   POST /controller/frp/port                       {"port":N}
//   GET  /                                          {} (what a reachability check asks)
//   POST /api/messaging/location, /broadcasting/auth {}
//   anything else                                   404 {}

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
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
#include "system/cert_tools.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using vardel::devtools::models::parse_number;
using vardel::devtools::models::record_request;
using vardel::devtools::models::status_in_file;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxRequestBody = 64 * 1024;
constexpr std::size_t kMaxRecordedBody = 512;
// A client that neither sends nor reads for this long is dropped.
constexpr std::chrono::seconds kIdleLimit{60};

struct Settings : vardel::devtools::models::HttpStandInOptions {
  Settings() : HttpStandInOptions{7660, "cloud-sim-requests.log", {}} {}
  std::string certs;
  std::uint16_t tunnel_port = 10022;
};

constexpr vardel::devtools::models::StandInUsage kUsage{
    "cloud-sim", "[--port N] [--certs DIR] [--record PATH] [--status-file PATH] [--tunnel-port N]",
    "stand-in of the cloud API"};

std::string take_option(Settings& settings, std::string_view option, std::string_view value) {
  using namespace vardel::devtools::models;
  if (auto taken = take_http_option(settings, option, value)) return *taken;
  if (option == "--tunnel-port") return number_option(option, value, settings.tunnel_port, true);
  if (option == "--certs") return text_option(value, settings.certs);
  return unknown_option(option);
}

// The text as a record holds it: one line, cut at kMaxRecordedBody.
std::string escaped(std::string_view text) { return vardel::devtools::models::escaped(text, kMaxRecordedBody); }

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

struct ArchiveWriter {
  void operator()(archive* a) const { archive_write_free(a); }
};

la_ssize_t append_to_string(archive* /*a*/, void* out, const void* bytes, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), length);
  return static_cast<la_ssize_t>(length);
}

// The members as a gzip-compressed tar, as the cloud delivers a certificate pair.
std::expected<std::string, std::string> gzip_tar(const std::vector<std::pair<std::string, std::string>>& members) {
  std::unique_ptr<archive, ArchiveWriter> a(archive_write_new());
  std::string out;
  if (!a || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr) != ARCHIVE_OK) {
    return std::unexpected(std::string("cannot start the archive: ") +
                           (a && archive_error_string(a.get()) ? archive_error_string(a.get()) : "unknown"));
  }
  for (const auto& [name, content] : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0600);
    archive_entry_set_mtime(entry, std::time(nullptr), 0);
    const bool written = archive_write_header(a.get(), entry) == ARCHIVE_OK &&
                         archive_write_data(a.get(), content.data(), content.size()) ==
                             static_cast<la_ssize_t>(content.size());
    archive_entry_free(entry);
    if (!written) return std::unexpected(std::string("cannot write ") + name + ": " + archive_error_string(a.get()));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return std::unexpected(std::string("cannot finish the archive: ") + archive_error_string(a.get()));
  }
  return out;
}

struct Answer {
  http::status status = http::status::ok;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::string note;  // for the record, in place of a body that is not text
};

Answer json(http::status status, std::string body = "{}") { return {status, std::move(body), "application/json", {}}; }

// The value of `name` in the query of the target, if it is there.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return std::nullopt;
}

Answer certificate(const Settings& settings, std::string_view target) {
  const auto cert = read_file(settings.certs + "/bundle.cert");
  const auto key = read_file(settings.certs + "/privkey.pem");
  const auto expiry = cert ? vardel::utils::parse_expiry_timestamp(*cert) : std::nullopt;
  if (settings.certs.empty() || !cert || !key || !expiry) {
    return json(http::status::not_found, R"({"message":"no certificate issued for this controller"})");
  }
  std::int64_t held = 0;
  if (const auto asked = query_value(target, "cert_expiry"); asked && parse_number(*asked, held) && held >= *expiry) {
    Answer none = json(http::status::no_content, "");
    none.note = "(the caller's certificate is as recent)";
    return none;
  }
  auto archive = gzip_tar({{"bundle.cert", *cert}, {"privkey.pem", *key}});
  if (!archive) return json(http::status::internal_server_error, R"({"message":"cannot pack the certificate"})");
  return {http::status::ok, std::move(*archive), "application/gzip",
          "(certificate pair expiring at " + std::to_string(*expiry) + ")"};
}

Answer route(const Settings& settings, const http::request<http::string_body>& req) {
  if (const auto status = status_in_file(settings.status_file)) return json(static_cast<http::status>(*status));
  const std::string_view target = req.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const auto method = req.method();
  if (method == http::verb::get && path.starts_with("/controller/certs/") && path.size() > 18 &&
      path.find('/', 18) == std::string_view::npos) {
    return certificate(settings, target);
  }
  if (method == http::verb::post && path == "/controller/frp/port") {
    return json(http::status::ok, R"({"port":)" + std::to_string(settings.tunnel_port) + "}");
  }
  if (method == http::verb::get && (path == "/" || path.empty())) return json(http::status::ok);
  if (method == http::verb::post && (path == "/api/messaging/location" || path == "/broadcasting/auth")) {
    return json(http::status::ok);
  }
  return json(http::status::not_found);
}

asio::awaitable<void> session(const Settings& settings, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    (void)n;
    if (ec) break;
    const auto& req = parser.get();
    Answer answer = route(settings, req);
    std::string line = std::string(req.method_string()) + ' ' + escaped(req.target()) + ' ' +
                       std::to_string(static_cast<unsigned>(answer.status));
    if (!req.body().empty()) line += ' ' + escaped(req.body());
    if (!answer.note.empty()) line += ' ' + answer.note;
    record_request(settings.record, line);

    http::response<http::string_body> res{answer.status, req.version()};
    if (answer.status != http::status::no_content) {
      res.set(http::field::content_type, answer.content_type);
      res.body() = std::move(answer.body);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_after(kIdleLimit);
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
  const std::string failed = vardel::devtools::models::serve_loopback(
      settings.port, kMaxConnections, [&settings](tcp::socket socket) { return session(settings, std::move(socket)); },
      [&settings] {
        std::printf("cloud-sim: serving the cloud API stand-in on port %u; certificates from %s; requests go to %s\n",
                    settings.port, settings.certs.empty() ? "(none)" : settings.certs.c_str(),
                    settings.record.c_str());
        std::fflush(stdout);
      });
  if (!failed.empty()) {
    std::fprintf(stderr, "cloud-sim: %s\n", failed.c_str());
    return 1;
  }
  return 0;
}

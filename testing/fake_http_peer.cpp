/*
 * Serves scripted HTTP or HTTPS answers from one background thread and makes a short-lived
 * certificate chain for the TLS case. Each accepted socket becomes a coroutine that reads a
 * request, records it, picks a reply and carries it out, again and again while the connection is
 * kept alive. The test's thread and the peer's thread meet in the records, the reply tables and
 * the connection count, all guarded by mu. Port, options and TLS context are settled before the
 * thread starts and only read afterwards, so they need no lock.
 */
#include "testing/fake_http_peer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pusher_client/byte_stream.hpp"
#include "text/ascii.hpp"

namespace vardel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using vardel::pusher_client::ByteStream;

namespace {

// Awaits with this token yield the error code in a tuple instead of throwing, so a client that
// closes early is an ordinary branch.
constexpr auto peer_nothrow = asio::as_tuple(asio::use_awaitable);
// Request bodies the peer takes (uploads in tests stay well below).
constexpr std::uint64_t kPeerBodyLimit = 512ull * 1024 * 1024;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (utils::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                [&](const auto& h) { return utils::ascii_iequals(h.first, name); }));
}

// Without a "?" find gives npos and substr keeps the whole target; "/a?b=1" gives "/a". The view
// points into target, so it must not outlive this request.
std::string_view RecordedRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string RecordedRequest::request_line() const {
  return method + " " + target + " HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

ScriptedReply ScriptedReply::with(unsigned status, std::string body, HeaderList headers) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ScriptedReply ScriptedReply::hang() {
  ScriptedReply r;
  r.action = Action::Hang;
  return r;
}

ScriptedReply ScriptedReply::drop() {
  ScriptedReply r;
  r.action = Action::Drop;
  return r;
}

ScriptedReply ScriptedReply::cut_after(std::size_t n) const {
  ScriptedReply r = *this;
  r.cut_after_bytes = n;
  return r;
}

ScriptedReply ScriptedReply::endless_body() const {
  ScriptedReply r = *this;
  r.endless = true;
  // An empty body gets filler because repeating nothing would never send a byte.
  if (r.body.empty()) r.body.assign(64 * 1024, 'x');
  return r;
}

// A rate of 0 means no pacing.
ScriptedReply ScriptedReply::paced(std::size_t rate) const {
  ScriptedReply r = *this;
  r.bytes_per_second = rate;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Test certificates

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, X509Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names issuer and subject so that values such as "hash" and "keyid" can be worked out
// from them. X509_add_ext stores a copy, which is why ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is its own issuer and signs with its own key, which makes the
// CA. The order matters: the public key goes in before the extensions, since the subject key
// identifier is a hash of it, and signing comes last because it covers everything before.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from 0, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* real_issuer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(real_issuer));
  if (ca) {
    add_ext(cert.get(), real_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), real_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), real_issuer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), real_issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), real_issuer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), real_issuer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), real_issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    add_ext(cert.get(), real_issuer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into memory the BIO owns, so it is copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// The CA is made first because the server certificate takes its issuer name, key identifier and
// signature from it. The CA's private key is freed on return and not handed out, so nothing more
// can be signed with it.
TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");
  CertPtr ca = make_cert(ca_key.get(), "vardel test CA", nullptr, nullptr, 1, true);
  CertPtr server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  TestCertificates out;
  out.ca_pem = cert_pem(ca.get());
  out.server_cert_pem = cert_pem(server.get());
  out.server_key_pem = key_pem(server_key.get());
  out.ca_file = dir / "test-ca.pem";
  std::ofstream(out.ca_file, std::ios::binary) << out.ca_pem;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The peer

struct FakeHttpPeer::Impl {
  // Replies are shared, never copied per request: a test's body of megabytes would otherwise cost
  // the peer's thread a copy (and its page faults) at every answer, slow enough on a loaded machine
  // to pace the client under test.
  using Reply = std::shared_ptr<const ScriptedReply>;
  static Reply share(ScriptedReply reply) { return std::make_shared<const ScriptedReply>(std::move(reply)); }

  // The answers for one method and path. A null standing answer means none is set, and a request
  // that finds nothing here goes on to the unrouted queue.
  struct Route {
    std::deque<Reply> queued;
    Reply standing;
    std::vector<Reply> cycle;  // taken in turn when not empty
    // Taken modulo the cycle's size: with two replies, 0, 1, 2 picks the first, the second, then
    // the first again.
    std::size_t next = 0;
  };

  // Declared before the io_context: the coroutines use them until the context is destroyed.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> records;
  std::deque<Reply> queued;
  std::map<std::pair<std::string, std::string>, Route> routes;
  Reply fallback = share(ScriptedReply{});
  std::size_t connections = 0;
  std::unique_ptr<asio::ssl::context> tls;
  FakeHttpPeerOptions options;

  asio::io_context ioc{1};
  std::vector<tcp::acceptor> acceptors;
  std::uint16_t port = 0;
  std::thread thread;

  // A route whose queue has run dry and that has neither cycle nor standing answer falls through
  // to the unrouted queue, then to the fallback. The shared pointer keeps the chosen reply alive
  // while it is sent, even if the test replaces the fallback meanwhile.
  Reply next_reply(const std::string& method, std::string_view target) {
    std::lock_guard lock(mu);
    auto route = routes.find({method, std::string(target.substr(0, target.find('?')))});
    if (route != routes.end()) {
      if (!route->second.queued.empty()) {
        Reply r = std::move(route->second.queued.front());
        route->second.queued.pop_front();
        return r;
      }
      if (!route->second.cycle.empty()) return route->second.cycle[route->second.next++ % route->second.cycle.size()];
      if (route->second.standing) return route->second.standing;
    }
    if (queued.empty()) return fallback;
    Reply r = std::move(queued.front());
    queued.pop_front();
    return r;
  }

  // The head with the whole body's Content-Length, then the body as the reply says: all of it, the
  // first bytes only (false: the connection is to drop), or in paced chunks.
  static asio::awaitable<bool> write_raw(ByteStream& stream, const ScriptedReply& reply, unsigned version,
                                         bool keep_alive) {
    const auto status = static_cast<http::status>(reply.status);
    std::string head = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " " +
                       std::to_string(reply.status) + " " + std::string(http::obsolete_reason(status)) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    // The length counts the uncut body, so after a cut the client can tell that bytes are missing.
    // An endless body has no length to announce, so none is sent.
    if (!reply.endless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!keep_alive || reply.endless) head += "Connection: close\r\n";
    head += "\r\n";
    auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), peer_nothrow);
    (void)hn;
    if (hec) co_return false;
    std::string_view body = reply.body;
    bool complete = true;
    // A cut at or past the end sends the whole body and counts as complete; serve() still closes
    // the connection after it.
    if (reply.cut_after_bytes && *reply.cut_after_bytes < body.size()) {
      body = body.substr(0, *reply.cut_after_bytes);
      complete = false;
    }
    if (reply.endless && reply.bytes_per_second == 0) {
      for (;;) {
        auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(body.data(), body.size()), peer_nothrow);
        (void)bn;
        if (bec) co_return false;
      }
    }
    if (reply.bytes_per_second == 0) {
      auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(body.data(), body.size()), peer_nothrow);
      (void)bn;
      co_return complete && !bec;
    }
    // Each chunk waits its share of the time before it goes, so the whole never arrives early.
    const std::size_t chunk = std::clamp<std::size_t>(reply.bytes_per_second / 20, 1, 16 * 1024);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t off = 0; off < body.size(); off += chunk) {
      if (reply.endless && off + chunk >= body.size()) off = 0;  // round again, for as long as it is read
      const std::size_t n = std::min(chunk, body.size() - off);
      timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(reply.bytes_per_second))));
      co_await timer.async_wait(peer_nothrow);
      auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(body.data() + off, n), peer_nothrow);
      (void)bn;
      if (bec) co_return false;
    }
    co_return complete;
  }

  // Runs before the reply is chosen, so wait_for_requests() can return while the answer is still
  // delayed or hanging. The lock is released before the notify so that the woken thread can take
  // it at once.
  void record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.version = req.version();
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    r.received = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      records.push_back(std::move(r));
    }
    changed.notify_all();
  }

  static asio::awaitable<void> serve(Impl* self, ByteStream& stream) {
    // Lives across requests, because a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kPeerBodyLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, peer_nothrow);
      (void)n;
      // Reached on an ordinary close between requests as well as on a broken one; a request that
      // was not read whole is not recorded.
      if (ec) co_return;
      const auto& req = parser.get();
      self->record(req);
      const Reply shared = self->next_reply(std::string(req.method_string()), req.target());
      const ScriptedReply& reply = *shared;
      // Comes before the action is looked at, so hang and drop are delayed too.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(peer_nothrow);
      }
      if (reply.action == ScriptedReply::Action::Hang) {
        // This timer does not expire in practice; the coroutine stays suspended until the
        // io_context is destroyed, and its frame with it.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(peer_nothrow);
        co_return;
      }
      if (reply.action == ScriptedReply::Action::Drop) co_return;  // the caller closes the socket
      // Beast would write a whole message in one go with a matching length, so these replies are
      // written by hand.
      if (reply.cut_after_bytes || reply.bytes_per_second > 0 || reply.endless) {
        const bool keep_alive = req.keep_alive() && !reply.cut_after_bytes;
        if (!co_await write_raw(stream, reply, req.version(), keep_alive) || !keep_alive) co_return;
        continue;
      }
      // The span refers to the reply's body without copying it; shared keeps that body alive until
      // the write is done.
      http::response<http::span_body<const char>> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      res.body() = {reply.body.data(), reply.body.size()};
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so the body has to be in place first.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, peer_nothrow);
      (void)wn;
      if (wec || !res.keep_alive()) co_return;
    }
  }

  // HTTP and HTTPS alike: the transport is chosen at run time, so Beast's HTTP is compiled once.
  static asio::awaitable<void> session(Impl* self, tcp::socket socket) {
    ByteStream stream = self->tls ? ByteStream(std::move(socket), *self->tls) : ByteStream(std::move(socket));
    // However serve() ends, the socket is closed below; that is how a dropped or cut reply reaches
    // the client.
    if (!co_await stream.handshake(true)) co_await serve(self, stream);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  static asio::awaitable<void> accept_loop(Impl* self, tcp::acceptor* acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(peer_nothrow);
      if (ec) co_return;
      {
        std::lock_guard lock(self->mu);
        // Counted before the handshake, so a connection whose TLS handshake fails is included.
        ++self->connections;
      }
      // Each connection gets its own coroutine, so one that hangs does not hold up the others or
      // further accepts.
      asio::co_spawn(self->ioc, session(self, std::move(socket)), asio::detached);
    }
  }

  // All sockets listen before the constructor returns, so a client may connect at once. A failing
  // bind throws before the thread exists.
  void start() {
    if (options.addresses.empty()) throw std::invalid_argument("FakeHttpPeer: no address to listen on");
    port = options.port;
    acceptors.reserve(options.addresses.size());
    for (const auto& address : options.addresses) {
      const tcp::endpoint endpoint(asio::ip::make_address(address), port);
      tcp::acceptor& acceptor = acceptors.emplace_back(ioc);
      acceptor.open(endpoint.protocol());
      acceptor.set_option(tcp::acceptor::reuse_address(true));
      // Without this, a socket on "::" could also claim the IPv4 side of the port and clash with
      // an IPv4 address in the list.
      if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
      acceptor.bind(endpoint);
      acceptor.listen();
      port = acceptor.local_endpoint().port();  // the free port of the first serves the others
    }
    // Pointers are taken only now that the vector has its final size. The loops are spawned before
    // run(), which would return at once if it had no work.
    for (auto& acceptor : acceptors) asio::co_spawn(ioc, accept_loop(this, &acceptor), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    // The thread must end before any member goes, as its coroutines use them. It is not joinable
    // when start() threw before creating it.
    ioc.stop();
    if (thread.joinable()) thread.join();
    acceptors.clear();
  }
};

FakeHttpPeer::FakeHttpPeer() : FakeHttpPeer(Options{}) {}

FakeHttpPeer::FakeHttpPeer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->start();
}

FakeHttpPeer::FakeHttpPeer(const TestCertificates& tls, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(tls.server_cert_pem));
  impl_->tls->use_private_key(asio::buffer(tls.server_key_pem), asio::ssl::context::pem);
  impl_->start();
}

FakeHttpPeer::~FakeHttpPeer() = default;

std::uint16_t FakeHttpPeer::port() const { return impl_->port; }

std::string FakeHttpPeer::url() const {
  if (impl_->tls) return "https://localhost:" + std::to_string(impl_->port);
  const std::string& address = impl_->options.addresses.front();
  const bool v6 = address.find(':') != std::string::npos;
  // An IPv6 address needs brackets to keep its colons apart from the port: ::1 becomes [::1].
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(impl_->port);
}

void FakeHttpPeer::set_default(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = Impl::share(std::move(reply));
}

void FakeHttpPeer::push(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queued.push_back(Impl::share(std::move(reply)));
}

void FakeHttpPeer::route(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  route.standing = Impl::share(std::move(reply));
  // A cycle takes precedence over the standing answer, so it has to go for the new one to show.
  // Queued answers stay.
  route.cycle.clear();
}

// Starts from the first reply. An empty list removes the cycle, and an earlier route() answer
// applies again.
void FakeHttpPeer::route_cycle(std::string method, std::string path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& route = impl_->routes[{std::move(method), std::move(path)}];
  route.cycle.clear();
  for (ScriptedReply& reply : replies) route.cycle.push_back(Impl::share(std::move(reply)));
  route.next = 0;
}

void FakeHttpPeer::push_route(std::string method, std::string path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}].queued.push_back(Impl::share(std::move(reply)));
}

std::vector<RecordedRequest> FakeHttpPeer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<RecordedRequest> FakeHttpPeer::requests_for(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records) {
    // The method is compared by exact case. The recorded path has no query, so a path given with
    // "?" matches nothing.
    if (r.method == method && r.path() == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeHttpPeer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// Counts from the peer's construction, as records are not cleared: after 3 requests, waiting for
// one more takes n = 4.
bool FakeHttpPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= n; });
}

}  // namespace vardel::testing

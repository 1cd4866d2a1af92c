/*
 * Accepts websocket connections on one server thread and plays a scripted Pusher service to each.
 * The accept loop gives every connection a Session with its own copy of the script; the session's
 * reader records frames and queues answers, and its writer alone sends what is queued. The public
 * methods run on the test's thread: they post work for the latest session to the io_context, or
 * read the records under the mutex. Waiting methods sleep on a condition variable that is notified
 * when a record changes. A test has to wait for a connection before it sends on one.
 */
#include "testing/fake_channel_server.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "pusher_client/byte_stream.hpp"

namespace vardel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using vardel::pusher_client::ByteStream;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so a vanished
// peer is an ordinary branch in the coroutines.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// What a session's writer does next.
struct Out {
  enum class Kind { Frame, Close, Drop };
  Kind kind = Kind::Frame;
  // Read only for Kind::Frame; Close and Drop leave it empty.
  ServerFrame frame;
};

// The type of `data` decides the wire form: Json("{}") is a string and goes out quoted as "{}",
// while Json::object() goes out as a bare {}. An empty channel leaves the key out.
std::string event_text(const std::string& event, const std::string& channel, const Json& data) {
  // "event" first, then "data", then "channel", as the service writes them.
  std::string out = "{\"event\":" + Json(event).dump() + ",\"data\":" + data.dump();
  if (!channel.empty()) out += ",\"channel\":" + Json(channel).dump();
  return out + "}";
}

// With the default script the inner text is {"activity_timeout":120,"socket_id":"123.456"}. The
// standard greeting dumps that text once more, as a quoted string with escaped quotes. The timeout
// is pasted in unescaped, so a script can also give a value that is not a number.
std::string greeting_text(const ChannelScript& script) {
  const std::string data =
      "{\"activity_timeout\":" + script.activity_timeout + ",\"socket_id\":" + Json(script.socket_id).dump() + "}";
  if (script.greeting == ChannelScript::Greeting::DataAsObject) {
    return "{\"event\":\"pusher:connection_established\",\"data\":" + data + "}";
  }
  return "{\"event\":\"pusher:connection_established\",\"data\":" + Json(data).dump() + "}";
}

}  // namespace

// Lets Impl hold sessions before the Session class is defined. The calls take no lock and so
// belong on the server thread.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void enqueue(Out out) = 0;
  virtual void silence() = 0;
  virtual void flood(std::function<ServerFrame(std::uint64_t)> frame, std::uint64_t count) = 0;
  virtual void stop_flood() = 0;
  virtual void stop_reading() = 0;
};

struct FakeChannelServer::Impl {
  // Guards records, received_count, script and sessions, which the test's thread and the server
  // thread share.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<ChannelConnectionRecord> records;
  std::size_t received_count = 0;
  // Atomic because the writer raises it without taking mu. Relaxed order is enough, as no other
  // data is published through it.
  std::atomic<std::uint64_t> flooded{0};
  ChannelScript script;
  // Null means plain ws. Declared before ioc, so it is destroyed after the coroutine frames that
  // ioc still holds, and the sessions they own.
  std::unique_ptr<asio::ssl::context> tls;

  // Run by a single thread, so handlers never overlap and a session's own fields need no lock.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::shared_ptr<SessionBase>> sessions;  // server thread, and under mu for the latest
  std::uint16_t port = 0;
  std::thread thread;

  // The index returned stays valid for the server's life, because records are only ever appended.
  std::size_t add_record(std::string target) {
    std::lock_guard lock(mu);
    ChannelConnectionRecord record;
    record.target = std::move(target);
    record.accepted_at = std::chrono::steady_clock::now();
    records.push_back(std::move(record));
    changed.notify_all();
    return records.size() - 1;
  }

  void record_frame(std::size_t index, std::string text) {
    std::lock_guard lock(mu);
    records[index].frames.push_back(std::move(text));
    records[index].frame_times.push_back(std::chrono::steady_clock::now());
    ++received_count;
    changed.notify_all();
  }

  void mark_ended(std::size_t index) {
    std::lock_guard lock(mu);
    records[index].ended = true;
    changed.notify_all();
  }

  ChannelScript current_script() const {
    std::lock_guard lock(mu);
    return script;
  }

  // Throws on the test's thread when nothing has connected. Sessions stay in the list after they
  // end, so this can also return an ended one; its writer has gone, and what is queued on it is
  // not sent.
  std::shared_ptr<SessionBase> latest() const {
    std::lock_guard lock(mu);
    if (sessions.empty()) throw std::logic_error("FakeChannelServer: no connection yet");
    return sessions.back();
  }

  asio::awaitable<void> accept_loop();

  // The thread must be joined before the sessions and the acceptor are released, since its
  // handlers use them. Coroutines still suspended are destroyed later, with ioc.
  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
    sessions.clear();
    acceptor.reset();
  }
};

namespace {

// ws:// and wss:// alike: the transport is chosen at run time, so Beast's websocket is compiled once.
class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  Session(FakeChannelServer::Impl* server, ByteStream stream, ChannelScript script)
      : server_(server), ws_(std::move(stream)), script_(std::move(script)), wake_(ws_.get_executor()) {}

  // Cancelling the timer wakes the writer. If the writer is busy with a frame instead, the cancel
  // does nothing and the writer finds the new entry when it next looks at the queue.
  void enqueue(Out out) override {
    outbox_.push_back(std::move(out));
    wake_.cancel();
  }
  void silence() override { silent_ = true; }
  // Replaces a flood in progress and numbers its frames from 0 again.
  void flood(std::function<ServerFrame(std::uint64_t)> frame, std::uint64_t count) override {
    flood_ = std::move(frame);
    flood_left_ = count;
    flood_next_ = 0;
    wake_.cancel();
  }
  // A frame already being written still goes out; the writer sees the zero before it makes the
  // next one.
  void stop_flood() override { flood_left_ = 0; }
  void stop_reading() override {
    // Cleared before the cancel, so that read_loop() takes the cancelled read for a request to
    // park and not for the end of the connection.
    reading_ = false;
    boost::system::error_code ignored;
    ws_.next_layer().socket().cancel(ignored);
  }

  // The shared pointer lives in the coroutine's frame and keeps the session alive. A client that
  // fails before its request has been read leaves no record.
  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    if (co_await self->ws_.next_layer().handshake(true)) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read here and not by the websocket layer, because its target is
    // recorded and it may be refused with a plain HTTP answer.
    auto [rec, rn] = co_await http::async_read(self->ws_.next_layer(), buffer, request, nothrow);
    (void)rn;
    if (rec) co_return;
    self->index_ = self->server_->add_record(std::string(request.target()));
    if (self->script_.refuse_status) {
      http::response<http::string_body> refusal{static_cast<http::status>(*self->script_.refuse_status), 11};
      refusal.body() = "refused";
      refusal.keep_alive(false);
      // Sets Content-Length from the body, so it must follow the body's assignment.
      refusal.prepare_payload();
      co_await http::async_write(self->ws_.next_layer(), refusal, nothrow);
      self->end();
      co_return;
    }
    auto [aec] = co_await self->ws_.async_accept(request, nothrow);
    if (aec) {
      self->end();
      co_return;
    }
    // The writer starts only after the upgrade, when frames may be sent. It shares ownership of
    // the session, and the queue keeps before_greeting ahead of the greeting.
    asio::co_spawn(self->ws_.get_executor(), write_loop(self), asio::detached);
    for (auto& frame : self->script_.before_greeting) self->enqueue(Out{Out::Kind::Frame, frame});
    switch (self->script_.greeting) {
      case ChannelScript::Greeting::Standard:
      case ChannelScript::Greeting::DataAsObject:
        self->enqueue(Out{Out::Kind::Frame, ServerFrame::text(greeting_text(self->script_))});
        break;
      case ChannelScript::Greeting::NotJson:
        self->enqueue(Out{Out::Kind::Frame, ServerFrame::text("<html>not json</html>")});
        break;
      case ChannelScript::Greeting::Close:
        self->enqueue(Out{Out::Kind::Close, {}});
        break;
      case ChannelScript::Greeting::None:
        break;
    }
    co_await self->read_loop();
    self->end();
  }

 private:
  asio::awaitable<void> read_loop() {
    for (;;) {
      if (reading_) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
        (void)n;
        // Only an error while still reading ends the session. After stop_reading() the same error
        // falls through to `continue`, and the next pass parks.
        if (ec && reading_) co_return;
        if (ec || !reading_) continue;
        // Binary frames are dropped here: neither recorded nor answered.
        if (!ws_.got_text()) continue;
        std::string text = beast::buffers_to_string(buffer.data());
        // Recorded before the silent check, so a silent server still counts what it receives.
        server_->record_frame(index_, text);
        if (!silent_) answer(text);
        continue;
      }
      // Parked: the connection stays open, unread, until the server goes.
      asio::steady_timer parked(ws_.get_executor(), asio::steady_timer::time_point::max());
      co_await parked.async_wait(nothrow);
    }
  }

  void answer(const std::string& text) {
    // With exceptions turned off, bad JSON gives a discarded value. Such a frame stays in the
    // record but gets no answer.
    const Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("event") || !message["event"].is_string()) {
      return;
    }
    const std::string event = message["event"].get<std::string>();
    if (event == "pusher:ping" && script_.answer_pings) {
      enqueue(Out{Out::Kind::Frame, ServerFrame::text(event_text("pusher:pong", "", Json::object()))});
    } else if (event == "pusher:subscribe") {
      // Stays empty when the request names no channel as a string; the success event then has no
      // "channel" key.
      std::string channel;
      if (message.contains("data") && message["data"].is_object() && message["data"].contains("channel") &&
          message["data"]["channel"].is_string()) {
        channel = message["data"]["channel"].get<std::string>();
      }
      switch (script_.subscribe) {
        case ChannelScript::SubscribeAnswer::Succeed:
          enqueue(Out{Out::Kind::Frame,
                      ServerFrame::text(event_text("pusher_internal:subscription_succeeded", channel, Json("{}")))});
          break;
        case ChannelScript::SubscribeAnswer::ErrorText:
          enqueue(Out{Out::Kind::Frame, ServerFrame::text(event_text(
                                            "pusher:error", "", Json{{"code", "4009"}, {"message", "Unauthorized"}}))});
          break;
        case ChannelScript::SubscribeAnswer::ErrorNumber:
          enqueue(Out{Out::Kind::Frame, ServerFrame::text(event_text(
                                            "pusher:error", "", Json{{"code", 4009}, {"message", "Unauthorized"}}))});
          break;
        case ChannelScript::SubscribeAnswer::Ignore:
          break;
      }
      // The count starts at 1 for the first subscription, so a limit of 0 never matches. With a
      // limit of 2 the close frame is queued behind the second answer. Ignored subscriptions count
      // too.
      if (++subscribes_ == script_.close_after_subscribes) enqueue(Out{Out::Kind::Close, {}});
    }
  }

  // The only place that sends once the upgrade is done. Beast allows one write at a time on a
  // websocket, and awaiting each one here keeps to that.
  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    for (;;) {
      while (self->outbox_.empty() && self->flood_left_ == 0 && !self->ended_) {
        // The timer never expires by itself; only cancel() ends the wait. The loop then checks its
        // conditions again, so a needless wake-up does no harm.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(nothrow);
      }
      if (self->ended_) co_return;
      Out out;
      // Queued frames come before the flood, also those queued while it runs.
      if (!self->outbox_.empty()) {
        out = std::move(self->outbox_.front());
        self->outbox_.pop_front();
      } else {
        // The callback runs on the server thread, so whatever it captures must allow that. The
        // frame is counted before its write completes, so flooded() can be one ahead of what the
        // client has taken.
        out.frame = self->flood_(self->flood_next_++);
        --self->flood_left_;
        self->server_->flooded.fetch_add(1, std::memory_order_relaxed);
      }
      boost::system::error_code ec;
      switch (out.kind) {
        case Out::Kind::Frame:
          // Goes below the websocket layer, so the bytes need not be a valid frame, and the
          // layer's own state does not matter.
          if (out.frame.kind == ServerFrame::Kind::Raw) {
            std::size_t n = 0;
            std::tie(ec, n) =
                co_await asio::async_write(self->ws_.next_layer(), asio::buffer(out.frame.payload), nothrow);
          } else if (out.frame.kind == ServerFrame::Kind::Ping) {
            std::tie(ec) = co_await self->ws_.async_ping(websocket::ping_data(out.frame.payload), nothrow);
          } else {
            // Chooses the opcode of the next message: text for true, binary for false.
            self->ws_.text(out.frame.kind == ServerFrame::Kind::Text);
            std::size_t n = 0;
            std::tie(ec, n) = co_await self->ws_.async_write(asio::buffer(out.frame.payload), nothrow);
          }
          break;
        case Out::Kind::Close:
          std::tie(ec) = co_await self->ws_.async_close(websocket::close_code::normal, nothrow);
          break;
        // Closing the socket also fails a read in progress, and the reader then marks the record
        // as ended.
        case Out::Kind::Drop: {
          boost::system::error_code ignored;
          self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
          self->ws_.next_layer().socket().close(ignored);
          co_return;
        }
      }
      if (ec) co_return;
    }
  }

  // Reached only after add_record(), so index_ is valid. Setting ended_ before the cancel lets the
  // woken writer leave its loop.
  void end() {
    if (ended_) return;
    ended_ = true;
    wake_.cancel();
    boost::system::error_code ignored;
    ws_.next_layer().socket().close(ignored);
    server_->mark_ended(index_);
  }

  FakeChannelServer::Impl* server_;
  websocket::stream<ByteStream> ws_;
  ChannelScript script_;
  asio::steady_timer wake_;
  std::deque<Out> outbox_;
  std::function<ServerFrame(std::uint64_t)> flood_;
  std::uint64_t flood_left_ = 0;
  std::uint64_t flood_next_ = 0;
  std::size_t index_ = 0;
  std::size_t subscribes_ = 0;
  bool silent_ = false;
  bool reading_ = true;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> FakeChannelServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(nothrow);
    if (ec) co_return;
    // The script is copied at this moment, so a later set_script() changes only connections
    // accepted after it.
    auto session = std::make_shared<Session>(
        this, tls ? ByteStream(std::move(socket), *tls) : ByteStream(std::move(socket)), current_script());
    asio::co_spawn(ioc, Session::run(session), asio::detached);
    std::lock_guard lock(mu);
    sessions.push_back(std::move(session));
  }
}

// Port 0 lets the system choose. The acceptor already listens when the constructor returns, so a
// client may connect at once. The accept loop is spawned before the thread starts, because run()
// returns immediately when it has no work.
FakeChannelServer::FakeChannelServer(ChannelScript script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->acceptor.emplace(impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeChannelServer::FakeChannelServer(const TestCertificates& tls, ChannelScript script)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // Set up before the accept loop runs, which picks TLS or plain by whether this pointer is set.
  impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(tls.server_cert_pem));
  impl_->tls->use_private_key(asio::buffer(tls.server_key_pem), asio::ssl::context::pem);
  impl_->acceptor.emplace(impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
FakeChannelServer::~FakeChannelServer() = default;

std::uint16_t FakeChannelServer::port() const { return impl_->port; }

std::string FakeChannelServer::url() const {
  if (impl_->tls) return "wss://localhost:" + std::to_string(impl_->port);
  return "ws://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeChannelServer::set_script(ChannelScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<ChannelConnectionRecord> FakeChannelServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

// Grouped by connection: the first connection's frames come before the second's, even if they
// arrived interleaved.
std::vector<std::string> FakeChannelServer::received() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> all;
  for (const auto& record : impl_->records) all.insert(all.end(), record.frames.begin(), record.frames.end());
  return all;
}

// Needs the session as well as the record, because latest() looks in the session list. Returns
// false on timeout.
bool FakeChannelServer::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout,
                                 [&] { return impl_->records.size() >= n && impl_->sessions.size() >= n; });
}

bool FakeChannelServer::wait_for_received(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received_count >= n; });
}

// Looks at the newest record each time it wakes, so a client that reconnects meanwhile moves the
// wait on to its new connection.
bool FakeChannelServer::wait_for_end(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return !impl_->records.empty() && impl_->records.back().ended; });
}

// The session is chosen now, on the caller's thread, and the lambda keeps it alive; a connection
// made before the post runs does not receive the frame.
void FakeChannelServer::send(ServerFrame frame) {
  auto session = impl_->latest();
  asio::post(impl_->ioc, [session, frame = std::move(frame)]() mutable {
    session->enqueue(Out{Out::Kind::Frame, std::move(frame)});
  });
}

// Wrapping the text in Json makes it a string: {"a":1} goes out as "{\"a\":1}".
void FakeChannelServer::send_event(std::string event, std::string channel, std::string data_text) {
  send(ServerFrame::text(event_text(event, channel, Json(data_text))));
}

// The data is pasted in unchecked, so a test can send malformed JSON. Unlike send_event(), this
// writes the channel key even when it is empty.
void FakeChannelServer::send_event_raw(std::string event, std::string channel, std::string data_json) {
  send(ServerFrame::text("{\"event\":" + Json(event).dump() + ",\"data\":" + data_json +
                         ",\"channel\":" + Json(channel).dump() + "}"));
}

void FakeChannelServer::close() {
  auto session = impl_->latest();
  asio::post(impl_->ioc, [session] { session->enqueue(Out{Out::Kind::Close, {}}); });
}

void FakeChannelServer::drop() {
  auto session = impl_->latest();
  asio::post(impl_->ioc, [session] { session->enqueue(Out{Out::Kind::Drop, {}}); });
}

void FakeChannelServer::flood(std::function<ServerFrame(std::uint64_t)> frame, std::uint64_t count) {
  auto session = impl_->latest();
  asio::post(impl_->ioc,
             [session, frame = std::move(frame), count]() mutable { session->flood(std::move(frame), count); });
}

void FakeChannelServer::stop_flood() {
  auto session = impl_->latest();
  asio::post(impl_->ioc, [session] { session->stop_flood(); });
}

std::uint64_t FakeChannelServer::flooded() const { return impl_->flooded.load(std::memory_order_relaxed); }

void FakeChannelServer::stop_reading() {
  auto session = impl_->latest();
  asio::post(impl_->ioc, [session] { session->stop_reading(); });
}

void FakeChannelServer::go_silent() {
  auto session = impl_->latest();
  asio::post(impl_->ioc, [session] { session->silence(); });
}

}  // namespace vardel::testing

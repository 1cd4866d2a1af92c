#include "api_client/http_core.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vardel::api_client {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Small pieces

std::string RequestError::display() const {
  switch (kind_) {
    case RequestErrorKind::Builder:
      return fmt::format("builder error for url ({}): {}", url_, detail_);
    case RequestErrorKind::Status:
      return fmt::format("HTTP status {} for url ({})", detail_, url_);
    case RequestErrorKind::Body:
      return fmt::format("error decoding response body for url ({}): {}", url_, detail_);
    case RequestErrorKind::Timeout:
    case RequestErrorKind::Connect:
    case RequestErrorKind::Transport:
      return fmt::format("error sending request for url ({}): {}", url_, detail_);
  }
  return detail_;
}

std::string RequestError::debug() const {
  static constexpr const char* kNames[] = {"Builder", "Connect", "Timeout", "Status", "Body", "Transport"};
  return fmt::format("Error {{ kind: {}, url: {}, detail: {} }}", kNames[static_cast<int>(kind_)],
                     utils::debug_quote(url_), utils::debug_quote(detail_));
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = utils::ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (utils::ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string HttpResponse::text() const {
  std::string charset = "utf-8";
  if (auto ct = header("Content-Type")) {
    const std::string lowered = lower(*ct);
    if (auto pos = lowered.find("charset="); pos != std::string::npos) {
      std::string_view value = std::string_view(lowered).substr(pos + 8);
      value = value.substr(0, value.find(';'));
      value = trim(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      charset = std::string(value);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
    std::string out;
    out.reserve(body.size());
    for (unsigned char c : body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (charset == "iso-8859-1" || charset == "latin1") {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += "\xEF\xBF\xBD";
      }
    }
    return out;
  }
  return utils::utf8_lossy(body);
}

struct UploadFile::Fd {
  Fd(int f, std::uint64_t n) : fd(f), size(n) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
  std::uint64_t size;
};

std::expected<UploadFile, utils::IoError> UploadFile::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(utils::IoError::from_errno(errno));
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return UploadFile(std::make_shared<Fd>(fd, size));
}

int UploadFile::fd() const noexcept { return fd_ ? fd_->fd : -1; }

std::uint64_t UploadFile::size() const noexcept { return fd_ ? fd_->size : 0; }

bool is_valid_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// ---------------------------------------------------------------------------------------------
// The multi handle on the loop: one per execution context, torn down with it.

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlMultiService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit CurlMultiService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
    global_init_once();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiService::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiService::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~CurlMultiService() override { teardown(); }

  // Runs `easy` to completion; completes with its CURLcode. Cancellation removes the handle at
  // once and completes with CURLE_ABORTED_BY_CALLBACK.
  asio::awaitable<CURLcode> perform(asio::any_io_executor ex, CURL* easy) {
    bind(ex);
    return asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode)>(
        [this, easy](auto handler) {
          const std::uint64_t serial = ++next_serial_;
          auto& pending =
              pending_.emplace(easy, Pending{serial, asio::any_completion_handler<void(CURLcode)>(std::move(handler))})
                  .first->second;
          // The slot must be taken after type erasure: any_completion_handler installs its own. A late
          // cancel (after completion) finds no transfer with this serial and does nothing.
          if (auto slot = asio::get_associated_cancellation_slot(pending.handler); slot.is_connected()) {
            slot.assign([this, easy, serial](asio::cancellation_type) {
              if (auto it = pending_.find(easy); it != pending_.end() && it->second.serial == serial) {
                finish(easy, CURLE_ABORTED_BY_CALLBACK);
              }
            });
          }
          if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            finish(easy, CURLE_FAILED_INIT);
            return;
          }
          // Sockets curl asked us to watch while the pool was idle are armed again now.
          for (auto& [fd, w] : socks_) arm(fd, w);
        },
        asio::use_awaitable);
  }

 private:
  struct Watch {
    Watch(asio::any_io_executor ex, int fd) : sd(ex, fd) {}
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool reading = false;
    bool writing = false;
  };
  using WatchPtr = std::shared_ptr<Watch>;

  void shutdown() override { teardown(); }

  void bind(const asio::any_io_executor& ex) {
    if (!timer_) {
      ex_ = ex;
      timer_.emplace(ex);
    }
  }

  // Removes every transfer, drops their handlers (they belong to coroutines that will never
  // resume), hands the sockets back to curl and closes the multi handle.
  void teardown() {
    if (multi_ == nullptr) return;
    shutting_down_ = true;
    for (auto& [easy, pending] : pending_) curl_multi_remove_handle(multi_, easy);
    auto handlers = std::move(pending_);
    pending_.clear();
    for (auto& [fd, w] : socks_) w->sd.release();
    socks_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    if (timer_) timer_->cancel();
    handlers.clear();
    timer_.reset();
  }

  static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<CurlMultiService*>(userp);
    if (self->shutting_down_) return 0;
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->socks_.find(s); it != self->socks_.end()) {
        it->second->sd.release();  // curl owns and closes the fd
        self->socks_.erase(it);
      }
      return 0;
    }
    auto& w = self->socks_[s];
    if (!w) w = std::make_shared<Watch>(self->ex_, s);
    w->what = what;
    self->arm(s, w);
    return 0;
  }

  void arm(curl_socket_t s, const WatchPtr& w) {
    using D = asio::posix::descriptor_base;
    if (pending_.empty() || shutting_down_) return;
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->sd.async_wait(D::wait_read, [this, s, w](boost::system::error_code ec) {
        w->reading = false;
        on_wait_done(s, w, ec, CURL_CSELECT_IN);
      });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(D::wait_write, [this, s, w](boost::system::error_code ec) {
        w->writing = false;
        on_wait_done(s, w, ec, CURL_CSELECT_OUT);
      });
    }
  }

  void on_wait_done(curl_socket_t s, const WatchPtr& w, boost::system::error_code ec, int event) {
    if (shutting_down_) return;
    auto it = socks_.find(s);
    if (it == socks_.end() || it->second != w) return;  // a stale wait for a socket curl dropped
    if (!ec) {
      int running = 0;
      curl_multi_socket_action(multi_, s, event, &running);
      drain();
    }
    // Aborted waits (the pool went idle) and served ones are re-armed while transfers run.
    it = socks_.find(s);
    if (it != socks_.end() && it->second == w) arm(s, w);
  }

  static int timer_cb(CURLM*, long ms, void* userp) {
    auto* self = static_cast<CurlMultiService*>(userp);
    if (self->shutting_down_ || !self->timer_) return 0;
    self->timer_->cancel();
    if (ms < 0 || self->pending_.empty()) return 0;
    // Never call socket_action from inside a curl callback: even a 0 ms time-out goes through the loop.
    self->timer_->expires_after(std::chrono::milliseconds(ms));
    self->timer_->async_wait([self](boost::system::error_code ec) {
      if (ec || self->shutting_down_) return;
      int running = 0;
      curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      self->drain();
    });
    return 0;
  }

  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
    }
  }

  void finish(CURL* easy, CURLcode rc) {
    auto it = pending_.find(easy);
    if (it == pending_.end()) return;
    auto handler = std::move(it->second.handler);
    pending_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    if (pending_.empty()) go_idle();
    // The awaiting coroutine must not resume inside curl's call stack.
    asio::post(ex_, asio::append(std::move(handler), rc));
  }

  // No transfer left: stop watching sockets and the timer so that idle keep-alive connections do
  // not keep the loop running. The next transfer arms them again.
  void go_idle() {
    for (auto& [fd, w] : socks_) {
      boost::system::error_code ignored;
      w->sd.cancel(ignored);
    }
    if (timer_) timer_->cancel();
  }

  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  bool shutting_down_ = false;
  std::unordered_map<curl_socket_t, WatchPtr> socks_;
  struct Pending {
    std::uint64_t serial;
    asio::any_completion_handler<void(CURLcode)> handler;
  };
  std::uint64_t next_serial_ = 0;
  std::unordered_map<CURL*, Pending> pending_;
};

asio::execution_context::id CurlMultiService::id;

// ---------------------------------------------------------------------------------------------
// One transfer: the easy handle and what it reads and writes, owned by the awaiting coroutine.

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer() : easy(curl_easy_init()) {}
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);  // after the handle left the multi
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  HttpResponse response;
  std::size_t header_bytes = 0;
  bool body_too_large = false;
  bool headers_too_large = false;
  bool preview_only = false;
  std::size_t max_body_bytes = kDefaultAnswerBytes;
  bool length_checked = false;
  bool upload_failed = false;
  int upload_errno = 0;
  int upload_fd = -1;
  // A streamed answer body: pieces wait in `pending` while the sink runs (the transfer is paused
  // meanwhile); `finished` once curl is done with the transfer.
  BodySink sink;
  asio::any_io_executor executor;
  std::string pending;
  bool paused = false;
  bool pumping = false;
  bool sink_failed = false;
  bool finished = false;
  std::optional<asio::steady_timer> pump_done;

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (self->sink) return self->on_streamed_body(data, n);
    if (self->keeps_preview_only()) {
      // Only a preview is read: the rest of a long body is neither kept nor waited for.
      const std::size_t room = kBodyPreviewBytes - std::min(kBodyPreviewBytes, self->response.body.size());
      self->response.body.append(data, std::min(room, n));
      if (n <= room) return n;
      self->response.body_cut = true;
      return 0;  // ends the transfer (CURLE_WRITE_ERROR), taken as the end of the answer
    }
    if (!self->length_checked) {
      // An answer that announces more than the call reads fails before any of it is kept; one that
      // fits is kept in one block, grown once.
      self->length_checked = true;
      curl_off_t length = -1;
      curl_easy_getinfo(self->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::uint64_t>(length) > self->max_body_bytes) return self->refuse_body();
      if (length > 0) self->response.body.reserve(static_cast<std::size_t>(length));
    }
    if (self->response.body.size() + n > self->max_body_bytes) return self->refuse_body();
    self->response.body.append(data, n);
    return n;
  }

  // Fails the transfer (CURLE_WRITE_ERROR) and lets go of what was kept of the body.
  size_t refuse_body() {
    body_too_large = true;
    std::string().swap(response.body);
    return 0;
  }

  // An error answer's body is only ever quoted: it is cut before anyone decodes it.
  bool keeps_preview_only() const {
    if (preview_only) return true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code >= 400;
  }

  size_t on_streamed_body(const char* data, size_t n) {
    if (sink_failed) return 0;  // fails the transfer with CURLE_WRITE_ERROR
    pending.append(data, n);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = code;
    if (!paused) {
      paused = true;
      curl_easy_pause(easy, CURLPAUSE_RECV);
    }
    if (!pumping) {
      pumping = true;
      // co_spawn starts the pump through the loop, never inside curl's call stack.
      asio::co_spawn(executor, pump(shared_from_this()), asio::detached);
    }
    return n;
  }

  // Hands the pending pieces to the sink, then lets the transfer go on.
  static asio::awaitable<void> pump(std::shared_ptr<Transfer> self) {
    co_await self->deliver_pending();
    self->pumping = false;
    if (self->paused && !self->finished) {
      self->paused = false;
      // May hand over the next piece at once. When the sink refuses it, curl (7.88) returns the
      // error before it looks at the transfer again, and leaves it unwatched: the transfer ended
      // only at the stall guard, long after its receiver had stopped it. Paused and let go once
      // more, with nothing left to hand over, curl takes it up at once and ends it.
      if (curl_easy_pause(self->easy, CURLPAUSE_CONT) != CURLE_OK) {
        curl_easy_pause(self->easy, CURLPAUSE_RECV);
        curl_easy_pause(self->easy, CURLPAUSE_CONT);
      }
    }
    if (self->pump_done) self->pump_done->cancel();
  }

  asio::awaitable<void> deliver_pending() {
    while (!pending.empty() && !sink_failed) {
      std::string piece = std::move(pending);
      pending.clear();
      bool accepted = false;
      try {
        auto task = sink(response, std::move(piece));
        accepted = co_await std::move(task);
      } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
      } catch (const std::exception&) {
      }
      if (!accepted) sink_failed = true;
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    self->header_bytes += n;
    if (self->header_bytes > kMaxResponseHeaderBytes) {
      self->headers_too_large = true;
      return 0;
    }
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new status line (after 100 Continue, for example): the headers before it were not the answer's.
      self->response.headers.clear();
      auto sp1 = line.find(' ');
      if (sp1 != std::string_view::npos) {
        auto rest = line.substr(sp1 + 1);
        auto sp2 = rest.find(' ');
        self->response.reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    self->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    return n;
  }

  static size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    for (;;) {
      const ssize_t got = ::read(self->upload_fd, buffer, size * count);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      self->upload_failed = true;
      self->upload_errno = errno;
      return CURL_READFUNC_ABORT;
    }
  }
};

std::optional<RequestError> check_request(const HttpRequest& request) {
  if (request.url.empty()) return RequestError(RequestErrorKind::Builder, request.url, "empty URL");
  for (unsigned char c : request.url) {
    if (c <= 0x20 || c == 0x7F) {
      return RequestError(RequestErrorKind::Builder, utils::utf8_lossy(request.url), "invalid character in URL");
    }
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) {
      return RequestError(RequestErrorKind::Builder, request.url, "invalid HTTP header name");
    }
    // The value itself is not repeated: it may be a secret.
    if (!is_valid_header_value(value)) {
      return RequestError(RequestErrorKind::Builder, request.url, fmt::format("invalid value of header {}", name));
    }
  }
  if (request.method.empty() || !is_valid_header_name(request.method)) {
    return RequestError(RequestErrorKind::Builder, request.url, "invalid HTTP method");
  }
  return std::nullopt;
}

RequestError error_from(const Transfer& t, CURLcode rc, const std::string& url) {
  std::string detail = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return RequestError(RequestErrorKind::Timeout, url, detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return RequestError(RequestErrorKind::Builder, url, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return RequestError(RequestErrorKind::Connect, url, detail);
    case CURLE_WRITE_ERROR:
      if (t.sink_failed) return RequestError(RequestErrorKind::Body, url, "stopped by the receiver");
      if (t.body_too_large) {
        return RequestError(RequestErrorKind::Body, url, fmt::format("body exceeds {} bytes", t.max_body_bytes));
      }
      if (t.headers_too_large) {
        return RequestError(RequestErrorKind::Transport, url,
                            fmt::format("answer headers exceed {} bytes", kMaxResponseHeaderBytes));
      }
      return RequestError(RequestErrorKind::Transport, url, detail);
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      if (t.upload_failed) {
        return RequestError(RequestErrorKind::Body, url,
                            fmt::format("reading the upload failed: {}", std::strerror(t.upload_errno)));
      }
      return RequestError(RequestErrorKind::Transport, url, detail);
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return RequestError(RequestErrorKind::Body, url, detail);
    default:
      return RequestError(RequestErrorKind::Transport, url, detail);
  }
}

// Sets up the easy handle for the request; false (with the error) when curl refuses an option.
std::optional<RequestError> configure(Transfer& t, HttpRequest& request, const HttpSettings& settings) {
  CURL* h = t.easy;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");  // a base URL from outside cannot reach file:// or others
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, &t);
  // A streamed body pauses once per piece: larger pieces keep that cost small.
  if (request.body_sink) set(CURLOPT_BUFFERSIZE, static_cast<long>(kStreamedPieceBytes));
  if (request.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.test_ca_file) set(CURLOPT_CAINFO, settings.test_ca_file->c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, settings.connect_timeout.count())));
  const auto stall_s = std::max<std::int64_t>(1, (settings.stall_timeout.count() + 999) / 1000);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_s));
  if (request.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));

  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (has_body) t.header_list = curl_slist_append(t.header_list, "Expect:");  // no 100-continue round trip

  if (auto* text = std::get_if<std::string>(&request.body)) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
    set(CURLOPT_POSTFIELDS, text->data());
  } else if (auto* part = std::get_if<MultipartFileBody>(&request.body)) {
    t.upload_fd = part->file.fd();
    t.mime = curl_mime_init(h);
    curl_mimepart* p = curl_mime_addpart(t.mime);
    ok = ok && curl_mime_name(p, part->part_name.c_str()) == CURLE_OK;
    ok = ok && curl_mime_filename(p, part->file_name.c_str()) == CURLE_OK;
    ok = ok && curl_mime_type(p, part->content_type.c_str()) == CURLE_OK;
    ok = ok && curl_mime_data_cb(p, -1, &Transfer::on_upload_read, nullptr, nullptr, &t) == CURLE_OK;
    set(CURLOPT_MIMEPOST, t.mime);
  } else if (request.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
  if (request.method == "GET" && !has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (t.header_list != nullptr) set(CURLOPT_HTTPHEADER, t.header_list);
  if (!ok) return RequestError(RequestErrorKind::Builder, request.url, "the HTTP library refused the request");
  return std::nullopt;
}

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpSettings settings) : settings_(std::make_shared<const HttpSettings>(std::move(settings))) {
  global_init_once();
}

// Not a coroutine itself: the request runs on a copy of the settings, so the client object may go
// away while its request is awaited.
asio::awaitable<std::expected<HttpResponse, RequestError>> HttpClient::send(HttpRequest request) const {
  return send_with(settings_, std::move(request));
}

asio::awaitable<std::expected<HttpResponse, RequestError>> HttpClient::send_with(
    std::shared_ptr<const HttpSettings> settings, HttpRequest request) {
  if (auto bad = check_request(request)) co_return std::unexpected(std::move(*bad));
  auto ex = co_await asio::this_coro::executor;
  auto& service = asio::use_service<CurlMultiService>(asio::query(ex, asio::execution::context));

  auto transfer = std::make_shared<Transfer>();
  transfer->sink = std::move(request.body_sink);
  transfer->preview_only = request.preview_only;
  transfer->max_body_bytes = std::min(request.max_body_bytes, kMaxResponseBodyBytes);
  transfer->executor = ex;
  if (transfer->easy == nullptr) {
    co_return std::unexpected(RequestError(RequestErrorKind::Transport, request.url, "cannot create a transfer"));
  }
  if (auto bad = configure(*transfer, request, *settings)) co_return std::unexpected(std::move(*bad));

  const CURLcode rc = co_await service.perform(ex, transfer->easy);
  transfer->finished = true;
  if (transfer->sink) {
    // The last pieces: wait for a running pump, then deliver what is left. A cancelled send waits
    // for the pump too (the sink's piece is as long as the caller made it): the caller takes the
    // send's end as the end of its sink's writes, and a pump left running wrote on after it.
    transfer->pump_done.emplace(ex);
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (transfer->pumping) {
      transfer->pump_done->expires_at(asio::steady_timer::time_point::max());
      co_await transfer->pump_done->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (rc == CURLE_OK) co_await transfer->deliver_pending();
    if (rc == CURLE_OK && transfer->sink_failed) {
      co_return std::unexpected(RequestError(RequestErrorKind::Body, request.url, "stopped by the receiver"));
    }
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && !transfer->upload_failed) {
    if (auto cs = co_await asio::this_coro::cancellation_state; cs.cancelled() != asio::cancellation_type::none) {
      throw_cancelled();
    }
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer->response.body_cut)) {
    co_return std::unexpected(error_from(*transfer, rc, request.url));
  }
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  transfer->response.status = status;
  transfer->response.url = request.url;
  co_return std::move(transfer->response);
}

}  // namespace vardel::api_client

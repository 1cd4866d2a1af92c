/*
 * Publishes the latest text of a channel to any number of server-sent event streams. Copies of a
 * ChannelData share one Impl, whose watch sender takes new texts and whose template receiver is
 * copied for each stream. The copy goes into a StreamState, and the response's chunk callback runs
 * next_event on it for each piece. Closing drops the sender alone, so the last text stays
 * readable.
 */
#include "hostwarden/sse.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/select.hpp"
#include "async/watch.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;

namespace {

using Text = std::shared_ptr<const std::string>;

Text make_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

}  // namespace

std::string format_event(std::string_view text, bool first) {
  std::string event;
  // A first event adds 20 bytes to a one-line text: 12 for the retry line, 6 for "data: " and 2
  // newlines. Each further LF-ended line adds 6, so three lines fit exactly.
  event.reserve(text.size() + 32);
  if (first) event += "retry: 1000\n";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find_first_of("\r\n", start);
    event += "data: ";
    event += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    event += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    // CRLF counts as one break: in "a\r\nb", end is 1 and start moves from 2 to 3. Without this
    // skip an empty data line would appear between them.
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  event += '\n';
  return event;
}

struct ChannelData::Impl {
  explicit Impl(std::string initial) {
    auto [tx, rx] = async::make_watch<Text>(make_text(initial));
    // The template receiver must not have seen the current value, so that every copy delivers it
    // at once: the initial text is sent a second time, after the template took its mark.
    tx.send(make_text(std::move(initial)));
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  std::optional<async::WatchSender<Text>> sender;  // absent once closed
  std::optional<async::WatchReceiver<Text>> receiver;
};

ChannelData::ChannelData(std::string initial) : impl_(std::make_shared<Impl>(std::move(initial))) {}

void ChannelData::send(std::string text) const {
  if (impl_->sender) impl_->sender->send(make_text(std::move(text)));
}

asio::awaitable<void> ChannelData::send_yield(std::string text) const {
  // The body starts only when awaited, so the ChannelData must live until then; from here this
  // reference keeps Impl alive across the suspension.
  std::shared_ptr<Impl> impl = impl_;
  if (impl->sender) impl->sender->send(make_text(std::move(text)));
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

bool ChannelData::has_receivers() const { return impl_->sender && impl_->sender->receiver_count() > 1; }

void ChannelData::close() const { impl_->sender.reset(); }

bool ChannelData::is_closed() const { return !impl_->sender; }

std::shared_ptr<const std::string> ChannelData::current() const { return impl_->receiver->borrow(); }

namespace {

struct StreamState {
  StreamState(async::WatchReceiver<Text> rx, StreamTiming t) : receiver(std::move(rx)), timing(t) {}
  async::WatchReceiver<Text> receiver;
  StreamTiming timing;
  bool first = true;
};

// The next piece of the stream: the newest text as an event, a keep-alive after a silence, or the
// end once the channel is closed with nothing newer pending.
asio::awaitable<std::optional<std::string>> next_event(std::shared_ptr<StreamState> state) {
  // The deadline is made anew on each call, so the silence is measured from the request for this
  // piece.
  auto ready = co_await async::select(async::SelectPolicy::FixedPriority, state->receiver,
                                      async::Deadline::after(state->timing.keep_alive));
  if (ready.index() == 1) co_return std::string(kKeepAliveEvent);
  const std::optional<Text>& text = std::get<0>(ready);
  if (!text) co_return std::nullopt;
  std::string event = format_event(**text, state->first);
  state->first = false;
  co_return event;
}

}  // namespace

Response ChannelData::stream(StreamTiming timing) const {
  auto state = std::make_shared<StreamState>(*impl_->receiver, timing);
  Response response;
  response.status = 200;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  // The state holds a receiver but not Impl, so an open stream does not keep the sender alive.
  response.chunks = [state] { return next_event(state); };
  return response;
}

namespace {
// The channel is taken by value because the coroutine frame must own it until the body runs.
asio::awaitable<Response> answer_stream(ChannelData channel, StreamTiming timing) { co_return channel.stream(timing); }
}  // namespace

Handler stream_handler(ChannelData channel, StreamTiming timing) {
  return [channel, timing](Request) { return answer_stream(channel, timing); };
}

}  // namespace vardel::hostwarden

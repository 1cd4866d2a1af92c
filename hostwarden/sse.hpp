#pragma once

// Latest-value event channels and their server-sent event streams.
//
// A ChannelData keeps one current text (one shared copy, whatever the number of streams). Each
// stream delivers the current text when it changes; a stream that falls behind (a slow phone, a
// write stalled by a client that stops reading) skips straight to the newest text: it holds only
// the event it is writing plus a reference to the channel's current value, never a queue, so a
// producer never waits for a stream and memory does not grow with the number of sends.
//
// Loop thread only (channels, streams and the workers all run on the service's runtime thread).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hostwarden/http.hpp"

namespace vardel::hostwarden {

// The client's reconnection delay, sent with a stream's first event.
inline constexpr int kRetryMillis = 1000;
// The comment event sent after a silence.
inline constexpr std::string_view kKeepAliveEvent = ":\n\n";

struct StreamTiming {
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};  // silence before a comment event
};

// One event: "retry: 1000" first when `first`, then one "data: " line per line of the text (CR, LF
// and CRLF each end a line, so that EventSource rejoins the text with LF), then the empty line.
std::string format_event(std::string_view text, bool first);

class ChannelData {
 public:
  // A channel whose current text is `initial`; its first stream delivers it at once.
  explicit ChannelData(std::string initial = "null");

  // Replaces the current text and wakes every waiting stream; the text is kept even when no stream
  // exists. Dropped without error once the channel is closed.
  void send(std::string text) const;
  // send, then one turn of the loop, so that waiting streams take this text before the caller's
  // next send replaces it.
  boost::asio::awaitable<void> send_yield(std::string text) const;
  // True while the channel is open and at least one stream exists (the kept template receiver does
  // not count).
  bool has_receivers() const;
  // Drops the sending side: streams end after what they have not delivered yet; later sends are
  // dropped. Idempotent.
  void close() const;
  bool is_closed() const;
  // The current text.
  std::shared_ptr<const std::string> current() const;

  // The event stream answer: 200, text/event-stream, cache-control no-cache. Its receiver is a copy
  // of the template and counts from this call on (before the answer is written).
  Response stream(StreamTiming timing = {}) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Sends its value on the channel when dropped still holding it (an operation that ended early: an
// error return, a dropped task); cancel() forgets the value so that the drop sends nothing.
class SendOnDrop {
 public:
  SendOnDrop(ChannelData channel, std::string value) : channel_(std::move(channel)), value_(std::move(value)) {}
  SendOnDrop(SendOnDrop&& other) noexcept : channel_(other.channel_), value_(std::move(other.value_)) {
    other.value_.reset();
  }
  SendOnDrop& operator=(SendOnDrop&&) = delete;
  SendOnDrop(const SendOnDrop&) = delete;
  SendOnDrop& operator=(const SendOnDrop&) = delete;
  ~SendOnDrop() {
    if (value_) channel_.send(std::move(*value_));
  }

  void cancel() noexcept { value_.reset(); }

 private:
  ChannelData channel_;
  std::optional<std::string> value_;
};

// The service's four channels.
struct Channels {
  ChannelData update;
  ChannelData containers;
  ChannelData services;
  ChannelData system_stats;

  // Closes update, containers, services and system statistics, in that order (the graceful
  // shutdown calls it once so that open streams end and connections can drain).
  void close_all() const {
    update.close();
    containers.close();
    services.close();
    system_stats.close();
  }
};

// A handler that answers with the channel's stream.
Handler stream_handler(ChannelData channel, StreamTiming timing = {});

}  // namespace vardel::hostwarden

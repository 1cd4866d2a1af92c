#pragma once

// The refresh worker behind the containers, services and statistics streams: it keeps a channel
// current only while someone listens. The stream handler registers its receiver first, then starts
// the worker when none runs; the worker produces, sends, sleeps, and stops on the first pass that
// finds no receiver (checking twice, so that a subscriber arriving while it decides is never left
// without a worker). A failed pass ends the worker without sending anything; the next subscriber
// starts a new one.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hostwarden/http.hpp"
#include "hostwarden/sse.hpp"
#include "hostwarden/util.hpp"

namespace vardel::hostwarden {

struct RefreshWorkerOptions {
  std::string target;  // log target of the worker's lines
  std::string name;    // "services/stream": "{name} worker started" and "{name} worker stopped" at DEBUG
  std::chrono::milliseconds pause{std::chrono::seconds(1)};  // after each pass
  StreamTiming timing;                                       // of the streams it answers with
};

// One pass's value as compact JSON, or the error that ends the worker.
using RefreshProducer = std::function<boost::asio::awaitable<std::expected<std::string, MainError>>()>;
// Makes the producer of one worker's life (a worker with state of its own, such as the statistics
// worker's processor sample, starts afresh).
using RefreshProducerFactory = std::function<RefreshProducer()>;

class RefreshWorker {
 public:
  RefreshWorker(ChannelData channel, RefreshProducer produce, RefreshWorkerOptions options);
  static RefreshWorker with_state(ChannelData channel, RefreshProducerFactory factory, RefreshWorkerOptions options);

  // The stream handler: the stream (its receiver registered), then the worker when none runs.
  boost::asio::awaitable<Response> subscribe() const;
  Handler handler() const;

  // WORKER_ACTIVE: true while the worker runs.
  bool active() const;

  struct State;

 private:
  explicit RefreshWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vardel::hostwarden

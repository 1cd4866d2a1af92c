#include "hostwarden/transfer_lock.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hostwarden/update_util.hpp"
#include "reloadable_log/log.hpp"

namespace vardel::hostwarden {

namespace asio = boost::asio;

// What the lock and its holds share: the transfer that holds the lock, and the newcomers waiting
// for an ended one to let go. Loop thread only.
struct TransferHold::Shared {
  std::weak_ptr<TransferHold> current;
  std::vector<asio::steady_timer*> waiting;

  void released() {
    for (asio::steady_timer* timer : waiting) timer->cancel();
  }
};

std::uint64_t window_bytes_for_rate(const TransferPace& pace, std::uint64_t bytes_per_second) {
  if (bytes_per_second == 0) return pace.window_bytes;
  const auto window_ms = static_cast<std::uint64_t>(pace.window.count());
  // bytes_per_second × window / 2, without overflow for any configured limit.
  const std::uint64_t half = bytes_per_second / 2000 * window_ms + bytes_per_second % 2000 * window_ms / 2000;
  return std::clamp<std::uint64_t>(half, 1, pace.window_bytes);
}

TransferHold::TransferHold(std::shared_ptr<Shared> shared, async::SharedMutex::Hold hold, TransferMeter meter,
                           asio::any_io_executor executor)
    : shared_(std::move(shared)), hold_(std::move(hold)), meter_(meter), executor_(std::move(executor)) {}

TransferHold::~TransferHold() {
  // The last copy may go on a blocking-pool thread (with a job that wrote the file): the lock and the
  // waiting newcomers are the loop's.
  asio::post(executor_, [shared = std::move(shared_), hold = std::move(hold_)]() mutable {
    hold.release();
    shared->released();
  });
}

void TransferHold::moved(std::uint64_t bytes) { meter_.moved(bytes, TransferMeter::Clock::now()); }

void TransferHold::arrived() { meter_.arrived(); }

void TransferHold::on_end(std::function<void()> end) { end_ = std::move(end); }

std::string TransferHold::pace_text() const {
  return fmt::format("less than {} bytes in {} s", meter_.window_bytes(),
                     std::chrono::duration_cast<std::chrono::duration<double>>(meter_.window()).count());
}

std::string TransferHold::ended_reason() const {
  if (client_gone_) return "its client has gone";
  return fmt::format("it made no progress ({}) and gave way to another upload or download", pace_text());
}

void TransferHold::client_gone() {
  if (ended_) return;
  client_gone_ = true;
  end();
}

void TransferHold::end() {
  if (ended_) return;
  ended_ = true;
  if (auto end = std::exchange(end_, {})) end();
}

TransferLock::TransferLock(async::SharedMutex& mutex, TransferPace pace)
    : mutex_(&mutex), pace_(pace), shared_(std::make_shared<TransferHold::Shared>()) {}

asio::awaitable<TransferTicket> TransferLock::acquire(std::uint64_t window_bytes) {
  auto executor = co_await asio::this_coro::executor;
  const auto take = [&](async::SharedMutex::Hold hold) {
    auto ticket = std::make_shared<TransferHold>(
        shared_, std::move(hold), TransferMeter(pace_.window, window_bytes, TransferMeter::Clock::now()), executor);
    shared_->current = ticket;
    return ticket;
  };
  if (auto hold = mutex_->try_lock()) co_return take(std::move(*hold));
  {
    auto holder = shared_->current.lock();
    if (!holder || holder->ended_ || !holder->stalled(TransferMeter::Clock::now())) co_return nullptr;
    LOG_WARN(update_util::kTarget, "An upload or download moved {}; it gives way to a new one", holder->pace_text());
    holder->end();
  }  // (this task keeps no copy: the holder lets go when its own task and file do)
  const auto deadline = TransferMeter::Clock::now() + pace_.handover;
  asio::steady_timer timer(executor, deadline);
  // Woken when a hold goes back; listed only while this task waits (also when its wait is cancelled).
  struct Listed {
    TransferHold::Shared& shared;
    asio::steady_timer* timer;
    Listed(TransferHold::Shared& s, asio::steady_timer* t) : shared(s), timer(t) { shared.waiting.push_back(timer); }
    ~Listed() { std::erase(shared.waiting, timer); }
  };
  for (;;) {
    if (auto hold = mutex_->try_lock()) co_return take(std::move(*hold));
    if (TransferMeter::Clock::now() >= deadline) co_return nullptr;
    Listed listed(*shared_, &timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace vardel::hostwarden

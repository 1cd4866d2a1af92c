#include "hostwarden/transport/command_turns.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/waiter.hpp"
#include "hostwarden/http.hpp"

namespace vardel::hostwarden {

namespace {
struct Waiting {
  async::Waiter* waiter = nullptr;
  bool granted = false;
};
}  // namespace

struct CommandTurns::State {
  std::size_t free = 0;
  // Each client's waiting commands in arrival order, and the clients in the order of their turns.
  std::map<std::string, std::deque<std::shared_ptr<Waiting>>, std::less<>> queues;
  std::deque<std::string> turns;

  // A slot came back: the command first in line of the client whose turn it is takes it; that
  // client, if it still waits with more, goes to the end of the round.
  void give_back() {
    if (turns.empty()) {
      ++free;
      return;
    }
    std::string client = std::move(turns.front());
    turns.pop_front();
    auto queue = queues.find(client);
    auto next = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty()) {
      queues.erase(queue);
    } else {
      turns.push_back(std::move(client));
    }
    next->granted = true;
    next->waiter->notify();
  }

  void leave(const std::string& client, const std::shared_ptr<Waiting>& waiting) {
    auto queue = queues.find(client);
    if (queue == queues.end()) return;
    std::erase(queue->second, waiting);
    if (!queue->second.empty()) return;
    queues.erase(queue);
    std::erase(turns, client);
  }
};

CommandTurns::Turn& CommandTurns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void CommandTurns::Turn::release() noexcept {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  state->give_back();
}

CommandTurns::CommandTurns(std::size_t slots) : state_(std::make_shared<State>()) { state_->free = slots; }

namespace {
// A wait that ends without taking its slot (cancelled) leaves the line; a slot handed to it in
// that moment goes on to the next in turn.
struct InLine {
  std::function<void()> leave;
  bool served = false;
  ~InLine() {
    if (!served) leave();
  }
};
}  // namespace

boost::asio::awaitable<CommandTurns::Turn> CommandTurns::take(std::string client) {
  std::shared_ptr<State> state = state_;
  if (state->free > 0 && state->turns.empty()) {
    --state->free;
    co_return Turn(state);
  }
  async::Waiter waiter(co_await boost::asio::this_coro::executor);
  auto waiting = std::make_shared<Waiting>();
  waiting->waiter = &waiter;
  auto& queue = state->queues[client];
  if (queue.empty()) state->turns.push_back(client);
  queue.push_back(waiting);
  InLine in_line{[state, waiting, client] {
    if (waiting->granted) {
      state->give_back();
    } else {
      state->leave(client, waiting);
    }
  }};
  while (!waiting->granted) co_await waiter.wait(std::nullopt);
  in_line.served = true;
  co_return Turn(state);
}

std::size_t CommandTurns::free() const noexcept { return state_->free; }

std::size_t CommandTurns::waiting() const noexcept {
  std::size_t count = 0;
  for (const auto& [client, queue] : state_->queues) count += queue.size();
  return count;
}

std::size_t CommandTurns::clients_waiting() const noexcept { return state_->turns.size(); }

std::optional<CommandClaim> CommandClaim::take(const Request& request) {
  if (!request.account) return CommandClaim{};
  // When the queue is full, the newest request of the address holding the most places goes: it has
  // waited least, and the commands of that address keep their order.
  Hold held = Hold::take(request.account, Held::Commands, 1, newest_first(std::chrono::steady_clock::now(), request.give_way));
  if (!held) return std::nullopt;
  return CommandClaim(std::move(held), request.account->address());
}

}  // namespace vardel::hostwarden

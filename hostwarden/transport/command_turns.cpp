#include "hostwarden/transport/command_turns.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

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
  // Each client's waiting commands in arrival order.
  struct Queue {
    std::deque<std::shared_ptr<Waiting>> commands;
    std::uint64_t since = 0;  // when the client began to wait (a sequence number)
  };
  std::map<std::string, Queue, std::less<>> queues;
  // When each client last had a turn (a sequence number); bounded, the longest ago forgotten first.
  std::map<std::string, std::uint64_t, std::less<>> last_turn;
  std::uint64_t clock = 0;

  // A client with no turn remembered goes before all that had one.
  std::uint64_t last_turn_of(std::string_view client) const {
    auto it = last_turn.find(client);
    return it == last_turn.end() ? 0 : it->second;
  }

  void took_turn(const std::string& client) {
    last_turn.insert_or_assign(client, ++clock);
    if (last_turn.size() <= kRememberedClients) return;
    auto oldest = std::min_element(last_turn.begin(), last_turn.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    last_turn.erase(oldest);
  }

  // A slot came back: it goes to the waiting client whose last turn lies furthest back (one that
  // had none first; between equals, the one waiting longest), to the first of its commands.
  void give_back() {
    if (queues.empty()) {
      ++free;
      return;
    }
    auto chosen = queues.begin();
    auto chosen_key = std::pair(last_turn_of(chosen->first), chosen->second.since);
    for (auto it = std::next(queues.begin()); it != queues.end(); ++it) {
      auto key = std::pair(last_turn_of(it->first), it->second.since);
      if (key < chosen_key) {
        chosen = it;
        chosen_key = key;
      }
    }
    took_turn(chosen->first);
    auto next = std::move(chosen->second.commands.front());
    chosen->second.commands.pop_front();
    if (chosen->second.commands.empty()) queues.erase(chosen);
    next->granted = true;
    next->waiter->notify();
  }

  void leave(const std::string& client, const std::shared_ptr<Waiting>& waiting) {
    auto queue = queues.find(client);
    if (queue == queues.end()) return;
    std::erase(queue->second.commands, waiting);
    if (queue->second.commands.empty()) queues.erase(queue);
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
  if (state->free > 0 && state->queues.empty()) {
    --state->free;
    state->took_turn(client);
    co_return Turn(state);
  }
  async::Waiter waiter(co_await boost::asio::this_coro::executor);
  auto waiting = std::make_shared<Waiting>();
  waiting->waiter = &waiter;
  auto& queue = state->queues[client];
  if (queue.commands.empty()) queue.since = ++state->clock;
  queue.commands.push_back(waiting);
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
  for (const auto& [client, queue] : state_->queues) count += queue.commands.size();
  return count;
}

std::size_t CommandTurns::clients_waiting() const noexcept { return state_->queues.size(); }

struct SharedRuns::Group {
  std::vector<async::Waiter*> waiters;  // the requests waiting on its output
  std::optional<Output> output;
  bool left = false;  // everyone waiting gave up: it is no longer found by its key
  std::shared_ptr<boost::asio::cancellation_signal> cancel = std::make_shared<boost::asio::cancellation_signal>();
};

namespace {

void forget(std::map<std::string, std::shared_ptr<SharedRuns::Group>, std::less<>>& waiting, const std::string& key,
            const SharedRuns::Group* group) {
  if (auto it = waiting.find(key); it != waiting.end() && it->second.get() == group) waiting.erase(it);
}

// The run in a task of its own: a request that gives up does not end it for the others.
boost::asio::awaitable<void> run_group(CommandTurns& turns,
                                       std::map<std::string, std::shared_ptr<SharedRuns::Group>, std::less<>>& waiting,
                                       std::shared_ptr<SharedRuns::Group> group, std::string key, std::string client,
                                       SharedRuns::Run run) {
  try {
    auto turn_task = turns.take(client);
    auto turn = co_await std::move(turn_task);
    forget(waiting, key, group.get());  // started: later requests start a run of their own
    auto output_task = run();
    group->output = co_await std::move(output_task);
  } catch (const boost::system::system_error&) {
    // Ended because nobody waits for it any more (or the loop is going).
  } catch (...) {
    // Whatever else ends the run ends it for those waiting on it with an error, never a wait for ever.
  }
  forget(waiting, key, group.get());
  if (!group->output) {
    group->output = std::unexpected(utils::IoError::custom(utils::IoErrorKind::Interrupted, "command abandoned"));
  }
  for (async::Waiter* waiter : group->waiters) waiter->notify();
}

}  // namespace

boost::asio::awaitable<SharedRuns::Output> SharedRuns::run(std::string key, std::string client, Run run) {
  // (The executor is taken first: g++ 12 mishandles temporaries inside co_await expressions.)
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Group> group;
  if (auto it = waiting_.find(key); it != waiting_.end()) {
    group = it->second;
  } else {
    group = std::make_shared<Group>();
    waiting_.emplace(key, group);
    auto task = run_group(turns_, waiting_, group, key, std::move(client), std::move(run));
    boost::asio::co_spawn(
        executor, std::move(task),
        boost::asio::bind_cancellation_slot(group->cancel->slot(), [cancel = group->cancel](std::exception_ptr) {}));
  }
  async::Waiter waiter(executor);
  group->waiters.push_back(&waiter);
  struct Leave {
    SharedRuns& runs;
    std::shared_ptr<Group> group;
    const std::string& key;
    async::Waiter* waiter;
    ~Leave() {
      std::erase(group->waiters, waiter);
      if (!group->waiters.empty() || group->output || group->left) return;
      // The last one waiting gave up: the run leaves the line, or ends with its child.
      group->left = true;
      forget(runs.waiting_, key, group.get());
      group->cancel->emit(boost::asio::cancellation_type::terminal);
    }
  } leave{*this, group, key, &waiter};
  while (!group->output) co_await waiter.wait(std::nullopt);
  co_return *group->output;
}

std::optional<CommandClaim> CommandClaim::take(const Request& request) {
  if (!request.account) return CommandClaim{};
  // When the queue is full, the newest request of the address holding the most places goes: it has
  // waited least, and the commands of that address keep their order.
  Hold held =
      Hold::take(request.account, Held::Commands, 1, newest_first(std::chrono::steady_clock::now(), request.give_way));
  if (!held) return std::nullopt;
  return CommandClaim(std::move(held), request.account->address());
}

}  // namespace vardel::hostwarden

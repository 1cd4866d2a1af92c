#include "hostwarden/transport/command_turns.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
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
  explicit State(std::size_t slots) : free(slots), change_slots(std::max<std::size_t>(1, slots - 1)) {}

  std::size_t free;
  // Changes (a restart, which may take seconds) leave one slot to the listings, so that a listing
  // waits for a listing at most, never behind the restarts of every client.
  const std::size_t change_slots;
  std::size_t changes_running = 0;
  // Each client's waiting commands of a lane in arrival order.
  struct Queue {
    std::deque<std::shared_ptr<Waiting>> commands;
    std::uint64_t since = 0;  // when the client began to wait (a sequence number)
  };
  using Queues = std::map<std::string, Queue, std::less<>>;
  Queues listings;
  Queues changes;
  // How many turns each client had lately: every turn adds one, and the sum halves each
  // kTurnHalfLife. Bounded: past kRememberedClients, the client with the least is forgotten (it
  // would go first anyway), so addresses from outside cannot grow the record.
  struct Recent {
    double turns = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Recent, std::less<>> recent;
  std::uint64_t clock = 0;

  Queues& queues_of(Lane lane) { return lane == Lane::Listing ? listings : changes; }

  bool may_start(Lane lane) const { return free > 0 && (lane == Lane::Listing || changes_running < change_slots); }

  static double turns_at(const Recent& r, std::chrono::steady_clock::time_point now) {
    const std::chrono::duration<double> age = now - r.at;
    const std::chrono::duration<double> half_life = kTurnHalfLife;
    return r.turns * std::exp2(-age.count() / half_life.count());
  }

  double recent_turns(std::string_view client, std::chrono::steady_clock::time_point now) const {
    auto it = recent.find(client);
    return it == recent.end() ? 0 : turns_at(it->second, now);
  }

  void start(const std::string& client, Lane lane) {
    --free;
    if (lane == Lane::Change) ++changes_running;
    const auto now = std::chrono::steady_clock::now();
    auto [it, added] = recent.try_emplace(client);
    it->second = Recent{turns_at(it->second, now) + 1, now};
    if (recent.size() <= kRememberedClients) return;
    auto least = std::min_element(recent.begin(), recent.end(), [now](const auto& a, const auto& b) {
      return turns_at(a.second, now) < turns_at(b.second, now);
    });
    recent.erase(least);
  }

  // The waiting client of a lane that had the fewest turns lately (a newcomer first; between
  // equals, the one waiting longest) takes a slot for the first of its commands.
  bool grant(Lane lane) {
    Queues& queues = queues_of(lane);
    if (queues.empty() || !may_start(lane)) return false;
    const auto now = std::chrono::steady_clock::now();
    auto chosen = queues.begin();
    auto chosen_key = std::pair(recent_turns(chosen->first, now), chosen->second.since);
    for (auto it = std::next(queues.begin()); it != queues.end(); ++it) {
      auto key = std::pair(recent_turns(it->first, now), it->second.since);
      if (key < chosen_key) {
        chosen = it;
        chosen_key = key;
      }
    }
    start(chosen->first, lane);
    auto next = std::move(chosen->second.commands.front());
    chosen->second.commands.pop_front();
    if (chosen->second.commands.empty()) queues.erase(chosen);
    next->granted = true;
    next->waiter->notify();
    return true;
  }

  // A slot came back: the listings first (they are quick), then the changes.
  void give_back(Lane lane) {
    ++free;
    if (lane == Lane::Change) --changes_running;
    while (grant(Lane::Listing)) {
    }
    while (grant(Lane::Change)) {
    }
  }

  void leave(Lane lane, const std::string& client, const std::shared_ptr<Waiting>& waiting) {
    Queues& queues = queues_of(lane);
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
    lane_ = other.lane_;
  }
  return *this;
}

void CommandTurns::Turn::release() noexcept {
  if (!state_) return;
  auto state = std::move(state_);
  state_.reset();
  state->give_back(lane_);
}

CommandTurns::CommandTurns(std::size_t slots) : state_(std::make_shared<State>(slots)) {}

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

boost::asio::awaitable<CommandTurns::Turn> CommandTurns::take(std::string client, Lane lane) {
  std::shared_ptr<State> state = state_;
  auto& queues = state->queues_of(lane);
  if (queues.empty() && state->may_start(lane)) {
    state->start(client, lane);
    co_return Turn(state, lane);
  }
  async::Waiter waiter(co_await boost::asio::this_coro::executor);
  auto waiting = std::make_shared<Waiting>();
  waiting->waiter = &waiter;
  auto& queue = queues[client];
  if (queue.commands.empty()) queue.since = ++state->clock;
  queue.commands.push_back(waiting);
  InLine in_line{[state, waiting, client, lane] {
    if (waiting->granted) {
      state->give_back(lane);
    } else {
      state->leave(lane, client, waiting);
    }
  }};
  while (!waiting->granted) co_await waiter.wait(std::nullopt);
  in_line.served = true;
  co_return Turn(state, lane);
}

std::size_t CommandTurns::free() const noexcept { return state_->free; }

std::size_t CommandTurns::waiting() const noexcept {
  std::size_t count = 0;
  for (const auto* queues : {&state_->listings, &state_->changes}) {
    for (const auto& [client, queue] : *queues) count += queue.commands.size();
  }
  return count;
}

std::size_t CommandTurns::clients_waiting() const noexcept {
  std::size_t count = state_->changes.size();
  for (const auto& [client, queue] : state_->listings) count += state_->changes.contains(client) ? 0 : 1;
  return count;
}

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
    auto turn_task = turns.take(client, CommandTurns::Lane::Listing);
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

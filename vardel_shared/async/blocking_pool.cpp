#include "async/blocking_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace vardel::async {

struct BlockingPool::State {
  using Job = std::move_only_function<void()>;
  using Nanos = std::uint64_t;
  struct Line;
  using Lines = std::map<std::string, Line, std::less<>>;
  // An owner's place in the round: served first is the one whose next function would end its
  // share soonest (the time it has used, and what its function is expected to take), the owner
  // that joined first among equals.
  struct Turn {
    Nanos due = 0;
    std::uint64_t joined = 0;
    Lines::iterator line;
    bool operator<(const Turn& other) const { return due != other.due ? due < other.due : joined < other.joined; }
  };
  struct Line {
    std::map<std::uint64_t, Job> jobs;  // by id: in the order they came
    // The pool time the owner's functions have used, counted from the pool's clock when it joined
    // (`clock`): an owner whose functions take long gets fewer turns than one whose take little.
    Nanos used = 0;
    Nanos expected = 0;  // what its next function is expected to take (its recent ones)
    std::size_t running = 0;
    std::uint64_t joined = 0;
    std::optional<std::set<Turn>::iterator> turn;                          // while it has functions queued
    std::optional<std::multimap<Nanos, Lines::iterator>::iterator> ahead;  // kept while idle, see below
  };
  // What a started function needs when it ends.
  struct Taken {
    Job job;
    Lines::iterator line;
    Nanos charged = 0;
  };

  mutable std::mutex mutex;
  std::condition_variable ready;
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::uint64_t next_joined = 1;
  std::size_t queued = 0;
  // The pool's clock: the time used by the owner served last when its turn came. An owner joins at
  // it (no credit for the time it was away) and never stays behind it.
  Nanos clock = 0;
  Lines lines;           // owners with functions queued or running, and idle ones still ahead of the clock
  std::set<Turn> turns;  // owners with functions queued
  // Idle owners whose used time is ahead of the clock, by that time: one that comes back soon keeps
  // what it used (an owner cannot shed its cost by waiting for each answer); forgotten once the clock
  // has passed it.
  std::multimap<Nanos, Lines::iterator> ahead;

  // Takes the next function (the lock held). It is charged what the owner's functions are expected
  // to take at once, the rest when it ends (finish_locked).
  Taken take_locked() {
    const Lines::iterator line = turns.begin()->line;
    Line& l = line->second;
    clock = std::max(clock, l.used);
    while (!ahead.empty() && ahead.begin()->first <= clock) forget_locked(ahead.begin()->second);
    Taken taken{std::move(l.jobs.begin()->second), line, l.expected};
    l.jobs.erase(l.jobs.begin());
    --queued;
    ++l.running;
    l.used += taken.charged;
    place_locked(line);
    return taken;
  }

  // A function has ended after `took` (the lock held): its owner is charged what it really took.
  void finish_locked(Lines::iterator line, Nanos charged, Nanos took) {
    Line& l = line->second;
    l.used = l.used - charged + took;
    l.expected = (3 * l.expected + took) / 4;
    --l.running;
    place_locked(line);
  }

  // Queues `job` in the line of `owner` (the lock held).
  void submit_locked(const std::string& owner, std::uint64_t id, Job job) {
    auto [line, added] = lines.try_emplace(owner);
    Line& l = line->second;
    if (added) l.joined = next_joined++;
    if (l.ahead) {
      ahead.erase(*l.ahead);
      l.ahead.reset();
    }
    if (!l.turn) l.used = std::max(l.used, clock);
    l.jobs.emplace(id, std::move(job));
    ++queued;
    place_locked(line);
  }

  // Removes a queued function (the lock held); empty when it has started or was never queued.
  Job withdraw_locked(const std::string& owner, std::uint64_t id) {
    auto line = lines.find(owner);
    if (line == lines.end()) return {};
    auto it = line->second.jobs.find(id);
    if (it == line->second.jobs.end()) return {};
    Job taken = std::move(it->second);
    line->second.jobs.erase(it);
    --queued;
    place_locked(line);
    return taken;
  }

 private:
  // Puts the owner where it now belongs: in the round while it has functions queued, kept aside
  // while idle and ahead of the clock, else forgotten.
  void place_locked(Lines::iterator line) {
    Line& l = line->second;
    if (l.turn) {
      turns.erase(*l.turn);
      l.turn.reset();
    }
    if (!l.jobs.empty()) {
      l.turn = turns.insert(Turn{l.used + l.expected, l.joined, line}).first;
      return;
    }
    if (l.running > 0) return;
    if (l.used > clock) {
      if (!l.ahead) l.ahead = ahead.emplace(l.used, line);
      return;
    }
    forget_locked(line);
  }
  void forget_locked(Lines::iterator line) {
    Line& l = line->second;
    if (l.ahead) ahead.erase(*l.ahead);
    lines.erase(line);
  }
};

namespace {

void serve(const std::shared_ptr<BlockingPool::State>& state) {
  for (;;) {
    BlockingPool::State::Taken taken;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return state->stopping || !state->turns.empty(); });
      if (state->stopping) return;
      taken = state->take_locked();
    }
    const auto start = std::chrono::steady_clock::now();
    taken.job();
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    taken.job = {};  // what it captured goes outside the lock
    std::lock_guard lock(state->mutex);
    state->finish_locked(taken.line, taken.charged, static_cast<BlockingPool::State::Nanos>(took.count()));
  }
}

}  // namespace

void BlockingPool::Place::withdraw() noexcept {
  if (id_ == 0) return;
  const std::uint64_t id = std::exchange(id_, 0);
  auto state = state_.lock();
  if (!state) return;
  State::Job job;
  {
    std::lock_guard lock(state->mutex);
    job = state->withdraw_locked(owner_, id);
  }
  // `job` (what it captured) is let go here, outside the lock.
}

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_shared<State>()) {
  for (std::size_t i = 0; i < (threads == 0 ? 1 : threads); ++i)
    threads_.emplace_back([state = state_] { serve(state); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  for (auto& thread : threads_) thread.join();  // running functions finish
  // Queued functions are dropped (their awaiting tasks see operation_aborted).
  std::map<std::string, State::Line, std::less<>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->turns.clear();
    state_->ahead.clear();
    dropped.swap(state_->lines);
    state_->queued = 0;
  }
}

std::uint64_t BlockingPool::submit(const std::string& owner, std::move_only_function<void()> job) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->submit_locked(owner, id, std::move(job));
  }
  state_->ready.notify_one();
  return id;
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued;
}

std::size_t BlockingPool::queued(const std::string& owner) const {
  std::lock_guard lock(state_->mutex);
  auto line = state_->lines.find(owner);
  return line == state_->lines.end() ? 0 : line->second.jobs.size();
}

BlockingPool& default_blocking_pool() {
  static BlockingPool pool(2);
  return pool;
}

}  // namespace vardel::async

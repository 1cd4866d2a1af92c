#include "async/blocking_pool.hpp"

#include <condition_variable>
#include <iterator>
#include <list>
#include <map>
#include <mutex>

namespace vardel::async {

struct BlockingPool::State {
  using Job = std::move_only_function<void()>;
  struct Line {
    std::map<std::uint64_t, Job> jobs;  // by id: in the order they came
    std::list<std::string>::iterator turn;
  };

  mutable std::mutex mutex;
  std::condition_variable ready;
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::size_t queued = 0;
  std::map<std::string, Line, std::less<>> lines;  // owners with functions queued
  std::list<std::string> turns;                    // those owners, the next to be served first

  // Takes the next function (the lock held): the first of the owner whose turn it is, who then goes
  // to the back of the round.
  Job take_locked() {
    auto line = lines.find(turns.front());
    return remove_locked(line, line->second.jobs.begin(), true);
  }

  // Removes a queued function (the lock held); empty when it has started or was never queued.
  Job withdraw_locked(const std::string& owner, std::uint64_t id) {
    auto line = lines.find(owner);
    if (line == lines.end()) return {};
    auto it = line->second.jobs.find(id);
    if (it == line->second.jobs.end()) return {};
    return remove_locked(line, it, false);
  }

 private:
  using Lines = std::map<std::string, Line, std::less<>>;
  // Takes `job` out of `line`; an owner left without any leaves the round, one with more goes to
  // its back when `served`.
  Job remove_locked(Lines::iterator line, std::map<std::uint64_t, Job>::iterator job, bool served) {
    Job taken = std::move(job->second);
    line->second.jobs.erase(job);
    --queued;
    if (line->second.jobs.empty()) {
      turns.erase(line->second.turn);
      lines.erase(line);
    } else if (served) {
      turns.splice(turns.end(), turns, line->second.turn);
    }
    return taken;
  }
};

namespace {

void serve(const std::shared_ptr<BlockingPool::State>& state) {
  for (;;) {
    BlockingPool::State::Job job;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return state->stopping || !state->turns.empty(); });
      if (state->stopping) return;
      job = state->take_locked();
    }
    job();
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
    dropped.swap(state_->lines);
    state_->turns.clear();
    state_->queued = 0;
  }
}

std::uint64_t BlockingPool::submit(const std::string& owner, std::move_only_function<void()> job) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    auto [line, added] = state_->lines.try_emplace(owner);
    if (added) line->second.turn = state_->turns.insert(state_->turns.end(), owner);
    line->second.jobs.emplace(id, std::move(job));
    ++state_->queued;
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

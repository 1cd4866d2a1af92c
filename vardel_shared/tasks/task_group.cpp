#include "tasks/task_group.hpp"

#include <cstdint>
#include <exception>
#include <list>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "async/waiter.hpp"
#include "reloadable_log/log.hpp"

namespace vardel::async {

namespace {

constexpr std::string_view kTarget = "async::task_group";

std::string task_label(const std::string& name) { return name.empty() ? "Task" : "Task " + name; }

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

Error error_from_exception(const std::exception_ptr& error, const std::string& name) {
  if (is_operation_aborted(error)) return Error(task_label(name) + " was cancelled");
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error(task_label(name) + " failed with an exception: " + what);
}

}  // namespace

namespace detail {

struct TaskGroupState {
  struct Member {
    explicit Member(std::string member_name) : name(std::move(member_name)) {}
    std::string name;
    asio::cancellation_signal signal;  // the member's cancellation slot is bound to this
    bool ended = false;
  };

  explicit TaskGroupState(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  // A list: signals must stay where they are while their member runs. Ended members are erased
  // later (prune), never from their own completion handler, which runs inside the ending coroutine.
  std::list<Member> members;
  std::size_t running = 0;
  std::optional<Error> failure;
  bool stopping = false;  // every member was told to stop: after a failure or a cancellation
  Waiter* waiter = nullptr;

  void prune() {
    members.remove_if([](const Member& m) { return m.ended; });
  }

  void stop_all() {
    stopping = true;
    for (auto& member : members) {
      if (!member.ended) member.signal.emit(asio::cancellation_type::terminal);
    }
  }

  // `result` by reference: the member's result is moved at most once, into `failure`. A by-value
  // parameter made a moved-from temporary whose destruction g++ 12 -O2 could not follow (a
  // -Wmaybe-uninitialized warning over 19 lines in every release build).
  void on_end(std::list<Member>::iterator member, const std::exception_ptr& exception,
              std::expected<void, Error>& result) {
    member->ended = true;
    --running;
    if (!stopping) {
      std::optional<Error> error;
      if (exception) {
        error = error_from_exception(exception, member->name);
      } else if (!result) {
        error = std::move(result).error();
      }
      if (error) {
        LOG_DEBUG(kTarget, "{} failed, stopping the others: {}", task_label(member->name), error->text());
        failure = std::move(error);
        stop_all();
      }
    }
    if (running == 0 && waiter != nullptr) waiter->notify();
  }
};

}  // namespace detail

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : state_(std::make_shared<detail::TaskGroupState>(std::move(executor))) {}

TaskGroup::~TaskGroup() {
  if (state_->running > 0) state_->stop_all();
}

bool TaskGroup::spawn(asio::awaitable<std::expected<void, Error>> member, std::string name) {
  if (state_->stopping) return false;
  state_->prune();
  auto it = state_->members.emplace(state_->members.end(), std::move(name));
  ++state_->running;
  asio::co_spawn(state_->executor, std::move(member),
                 asio::bind_cancellation_slot(it->signal.slot(),
                                              [state = state_, it](std::exception_ptr e, std::expected<void, Error> r) {
                                                state->on_end(it, e, r);
                                              }));
  return true;
}

namespace {
asio::awaitable<std::expected<void, Error>> void_member(asio::awaitable<void> member) {
  co_await std::move(member);
  co_return std::expected<void, Error>{};
}
}  // namespace

bool TaskGroup::spawn(asio::awaitable<void> member, std::string name) {
  return spawn(void_member(std::move(member)), std::move(name));
}

std::size_t TaskGroup::size() const noexcept { return state_->running; }

asio::awaitable<std::expected<void, Error>> TaskGroup::wait() {
  const std::shared_ptr<detail::TaskGroupState> state = state_;
  Waiter waiter(co_await asio::this_coro::executor);
  struct Attach {
    detail::TaskGroupState& s;
    Attach(detail::TaskGroupState& st, Waiter& w) : s(st) { s.waiter = &w; }
    ~Attach() { s.waiter = nullptr; }
  } attach(*state, waiter);

  bool cancelled = false;
  try {
    while (state->running > 0) co_await waiter.wait(std::nullopt);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  if (cancelled) {
    // Structured end: the members go first, then the cancellation goes on to our caller.
    state->stop_all();
    co_await asio::this_coro::reset_cancellation_state();
    while (state->running > 0) co_await waiter.wait(std::nullopt);
    state->prune();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  state->prune();
  if (state->failure) co_return std::unexpected(*state->failure);
  co_return std::expected<void, Error>{};
}

}  // namespace vardel::async

#pragma once

// What the MCU task tests share: a connected parameter store with its watcher loop running on the
// test's own event loop, a router, a heartbeat record, and a task context whose sender records the
// messages the tasks send.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "mcu_comm/heartbeat.hpp"
#include "parameter_store/parameter.hpp"
#include "parameter_store/parameter_store.hpp"
#include "rigbridge/can_messages/messages.hpp"
#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"
#include "testing/run_async.hpp"

namespace vardel::rigbridge::main_mcu_comm::test {

namespace asio = boost::asio;
namespace cm = can_messages;
namespace ps = parameter_store;
using namespace std::chrono_literals;

// What the tasks sent through the recording sender, decoded again.
struct Sent {
  std::mutex mutex;
  std::vector<std::pair<std::uint8_t, cm::Messages>> messages;

  std::size_t count(cm::MessageKind kind) const {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    std::size_t n = 0;
    for (const auto& m : messages) n += m.second.kind() == kind ? 1 : 0;
    return n;
  }
  std::vector<std::pair<std::uint8_t, cm::Messages>> all() const {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    return messages;
  }
};

inline McuCommSender recording_sender(std::shared_ptr<Sent> sent) {
  return McuCommSender([sent](std::uint8_t channel, const utils::CanFrame& frame) {
    auto message = cm::Messages::try_from(frame);
    ASSERT_TRUE(message.has_value()) << "a task sent a frame that does not decode";
    std::lock_guard lock(sent->mutex);
    sent->messages.emplace_back(channel, *message);
  });
}

inline std::optional<ps::ParameterRaw> lookup(std::string_view key) { return ps::lookup_parameter(key); }

// co_spawn needs results that can be default-constructed.
inline asio::awaitable<std::optional<ps::ParameterStore>> connect(std::string url) {
  auto store = co_await ps::ParameterStore::from_url(std::move(url));
  if (!store) {
    ADD_FAILURE() << "cannot connect to the test's redis-server: " << store.error().display();
    co_return std::nullopt;
  }
  co_return std::move(*store);
}
inline asio::awaitable<std::optional<ps::WatcherData>> start_watching(ps::ParameterStore store) {
  auto data = co_await store.start_watching();
  if (!data) {
    ADD_FAILURE() << "cannot start watching: " << data.error().display();
    co_return std::nullopt;
  }
  co_return std::move(*data);
}

// A key's text read from outside the program ("(nil)" when absent); usable inside a wait.
inline std::string raw_value(const testing::RedisServer& redis, std::string_view key) {
  const std::string reply = redis.command({"GET", std::string(key)});
  if (reply.starts_with("$-1") || reply.starts_with("_")) return "(nil)";
  return reply.substr(reply.find("\r\n") + 2, reply.rfind("\r\n") - reply.find("\r\n") - 2);
}
// A parameter's value read from outside, or nothing when absent or undecodable.
template <class T>
std::optional<T> stored(const testing::RedisServer& redis, ps::Parameter<T> p) {
  const std::string text = raw_value(redis, p.name());
  if (text == "(nil)") return std::nullopt;
  auto value = ps::Parameter<T>::decode(text);
  if (!value) return std::nullopt;
  return *value;
}

class Harness {
 public:
  explicit Harness(const testing::RedisServer& redis) {
    redis.command({"FLUSHALL"});
    auto connected = testing::run_async(io, connect(redis.url()));
    if (!connected || !*connected) return;
    store.emplace(std::move(**connected));
    auto data = testing::run_async(io, start_watching(*store));
    if (!data || !*data) {
      store.reset();
      return;
    }
    watchers_ = testing::spawn(io, store->run_watchers(std::move(**data), lookup));
    auto [source, runner] = utils::make_dynamic_tasks<StoreResult>();
    source_.emplace(std::move(source));
    runner_.emplace(std::move(runner));
  }

  bool ready() const { return store.has_value(); }

  TaskContext context() {
    return TaskContext{
        .sender = recording_sender(sent),
        .router = router,
        .dynamic_tasks = *source_,
        .store = *store,
        .farm_management = std::make_shared<const api_client::FarmManagementClient>("http://127.0.0.1:9"),
        .heartbeat = mcu_comm::McuHeartbeat(heartbeat),
    };
  }

  DynamicTaskRunner take_runner() {
    DynamicTaskRunner runner = std::move(*runner_);
    runner_.reset();
    return runner;
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() { end_tasks(); }

  // Starts a task on the loop (it runs while the test runs the loop). The harness cancels it at the
  // end of the test if it is still running.
  template <class T>
  std::shared_ptr<testing::Outcome<T>> start(asio::awaitable<T> task) {
    Started& started = started_.emplace_back();
    auto outcome = testing::spawn(io, std::move(task), started.stop.slot());
    started.finished = [outcome] { return outcome->finished; };
    return outcome;
  }

  // Generous: instrumented code on a saturated machine; a passing test never waits for the bound.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return testing::run_until(io, done, limit);
  }
  void run_for(std::chrono::milliseconds d) { testing::run_for(io, d); }

  // The stored value, or nothing when it is missing or does not decode.
  template <class T>
  std::optional<T> get(ps::Parameter<T> p) {
    auto got = testing::run_async(io, store->get(p));
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  template <class T>
  void set(ps::Parameter<T> p, T value) {
    auto done = testing::run_async(io, store->set(p, value));
    ASSERT_TRUE(done && *done);
  }

 private:
  struct Started {
    asio::cancellation_signal stop;  // bound to the task's cancellation slot
    std::function<bool()> finished;
  };

  // The tasks end before the loop goes: cancelled, then run until they have finished; then the
  // store's connection closes, which ends its watchers. A task left suspended when the loop is
  // destroyed may wait on something the loop does not own (a request queued in the store's
  // connection), which then keeps the task, and through it the connection, alive for good.
  void end_tasks() {
    for (Started& started : started_) {
      if (!started.finished()) started.stop.emit(asio::cancellation_type::terminal);
    }
    const auto all_finished = [this] {
      for (const Started& started : started_) {
        if (!started.finished()) return false;
      }
      return true;
    };
    EXPECT_TRUE(testing::run_until(io, all_finished, 20s)) << "a task did not end within 20 s of its cancellation";
    if (!store) return;
    store->client().close();
    if (watchers_) {
      EXPECT_TRUE(testing::run_until(
          io, [this] { return watchers_->finished; }, 20s))
          << "the store's watchers did not end within 20 s of its connection closing";
    }
  }

  // Before the loop: a signal must outlive the task whose slot it serves, even one that did not end.
  std::list<Started> started_;

 public:
  asio::io_context io{1};
  std::optional<ps::ParameterStore> store;
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::shared_ptr<mcu_comm::Heartbeat> heartbeat = std::make_shared<mcu_comm::Heartbeat>();

 private:
  std::shared_ptr<testing::Outcome<ps::ParameterStore::Result<void>>> watchers_;
  std::optional<DynamicTaskSource> source_;
  std::optional<DynamicTaskRunner> runner_;
};

// A test suite of MCU tasks: one redis-server for the suite, a fresh Harness (an empty database)
// for every test, and the log lines of the test.
class HarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = new testing::RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  void SetUp() override {
    harness_ = std::make_unique<Harness>(*redis_);
    ASSERT_TRUE(harness_->ready());
  }
  void TearDown() override { harness_.reset(); }

  Harness& h() { return *harness_; }
  // How often the task set's target logged this text at this level: written as worded or counted
  // under the repeat rule.
  std::size_t count(log::Level level, const std::string& message) const {
    return capture_.occurrences(level, "rigbridge::main_mcu_comm", message);
  }
  // Sets a key from outside the program, as the front end does.
  void set_outside(std::string_view key, const std::string& json) { redis_->command({"SET", std::string(key), json}); }

  static inline testing::RedisServer* redis_ = nullptr;
  testing::LogCapture capture_;
  std::unique_ptr<Harness> harness_;
};

}  // namespace vardel::rigbridge::main_mcu_comm::test

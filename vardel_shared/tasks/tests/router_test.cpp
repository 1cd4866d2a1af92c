// labels: unit async
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "async/select.hpp"
#include "testing/run_async.hpp"
#include "tasks/router.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardel::async::RecvError;
using vardel::utils::Router;

namespace {

// Defaulted equality lets the tests compare a received Item, channel and text together, with one
// literal.
struct Message {
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
};
using Item = std::pair<std::uint8_t, Message>;

// "abc" on channel 7 passes all three predicates, "xyz" on channel 3 passes any_channel alone, and
// "zzz" on channel 2 passes neither mcu_only nor starts_with_a. The expected queues below follow
// from that.
bool mcu_only(std::uint8_t channel, const Message&) { return channel == 7; }
bool any_channel(std::uint8_t, const Message&) { return true; }
bool starts_with_a(std::uint8_t, const Message& m) { return !m.text.empty() && m.text[0] == 'a'; }

TEST(Router, EveryAcceptingRouteGetsItsOwnCopy) {
  Router<std::uint8_t, Message> router;
  auto mcu = router.add_route(&mcu_only);
  auto all = router.add_route(&any_channel);
  auto a = router.add_route(&starts_with_a);
  EXPECT_TRUE(router.broadcast(7, Message{"abc"}));
  // One accepting route is enough for true: here mcu_only and starts_with_a both refuse.
  EXPECT_TRUE(router.broadcast(3, Message{"xyz"}));
  EXPECT_EQ(*mcu.try_recv(), (Item{7, {"abc"}}));
  EXPECT_EQ(mcu.try_recv().error(), RecvError::empty());
  EXPECT_EQ(*all.try_recv(), (Item{7, {"abc"}}));
  EXPECT_EQ(*all.try_recv(), (Item{3, {"xyz"}}));
  EXPECT_EQ(*a.try_recv(), (Item{7, {"abc"}}));
  EXPECT_EQ(a.try_recv().error(), RecvError::empty());
}

TEST(Router, NoAcceptingRouteLeavesEveryQueueUnchanged) {
  Router<std::uint8_t, Message> router;
  // A router without routes reports false, the same as one whose routes all refuse.
  EXPECT_FALSE(router.broadcast(7, Message{"nobody listens"}));
  auto mcu = router.add_route(&mcu_only);
  auto a = router.add_route(&starts_with_a);
  EXPECT_FALSE(router.broadcast(2, Message{"zzz"}));
  EXPECT_EQ(mcu.try_recv().error(), RecvError::empty());
  EXPECT_EQ(a.try_recv().error(), RecvError::empty());
  mcu.set_skip(true);  // a skipped route stays registered and gets nothing
  // Channel 7 would pass mcu_only, so the false comes from the skip flag; the same message is
  // accepted once the flag is cleared.
  EXPECT_FALSE(router.broadcast(7, Message{"zzz"}));
  EXPECT_EQ(router.route_count(), 2u);
  mcu.set_skip(false);
  EXPECT_TRUE(router.broadcast(7, Message{"zzz"}));
}

TEST(Router, ARouteWhoseTaskEndedIsDroppedByTheNextDelivery) {
  Router<std::uint8_t, Message> router;
  auto keep = router.add_route(&any_channel);
  // The optional lets the test destroy this route at a chosen point while the router lives on.
  std::optional<vardel::utils::Route<std::uint8_t, Message>> gone = router.add_route(&mcu_only);
  gone.reset();
  EXPECT_EQ(router.route_count(), 2u);
  EXPECT_TRUE(router.broadcast(3, Message{"not for the dropped one"}));
  EXPECT_EQ(router.route_count(), 2u);  // its predicate refused: not looked at yet
  // Channel 7 passes both predicates, so this delivery reaches the ended route and removes it. The
  // live route still gets the message, hence true.
  EXPECT_TRUE(router.broadcast(7, Message{"x"}));
  EXPECT_EQ(router.route_count(), 1u);
  EXPECT_EQ(keep.try_recv()->second.text, "not for the dropped one");
  EXPECT_EQ(keep.try_recv()->second.text, "x");
}

TEST(Router, RecvWaitsInOrderAndEndsWhenTheRouterIsGone) {
  asio::io_context io;
  auto router = std::make_unique<Router<std::uint8_t, Message>>();
  auto route = router->add_route(&any_channel);
  // The route goes in as a parameter because the lambda object dies at the end of this statement,
  // while parameters live on in the coroutine frame.
  auto outcome = vardel::testing::spawn(
      io, [](vardel::utils::Route<std::uint8_t, Message>* r) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> texts;
        while (auto item = co_await r->recv()) texts.push_back(item->second.text);
        co_return texts;
      }(&route));
  // Lets the receiver start and wait on the empty queue before anything is broadcast.
  vardel::testing::run_for(io, 10ms);
  router->broadcast(1, Message{"one"});
  router->broadcast(2, Message{"two"});
  vardel::testing::run_for(io, 10ms);
  router->broadcast(3, Message{"three"});
  // The io_context does not run between the last broadcast and this reset, yet "three" must still
  // arrive. Only then does recv() give an empty result, which ends the receiver's loop.
  router.reset();
  ASSERT_TRUE(vardel::testing::run_until(io, [&] { return outcome->finished; }));
  ASSERT_TRUE(outcome->value);
  EXPECT_EQ(*outcome->value, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace

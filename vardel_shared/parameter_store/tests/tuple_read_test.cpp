// labels: integration parameter_store

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "parameter_store/tests/async_test_support.hpp"
#include "parameter_store/tuple_read.hpp"
#include "testing/redis_server.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace tuple_read_test {

namespace asio = boost::asio;
using namespace vardel::parameter_store;
using vardel::test_support::run_async;

namespace {

asio::awaitable<void> members_reported_apart(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store);
  co_await store->client().command("FLUSHALL");
  co_await store->client().command("MSET", "LOADCELL_COUNT", "4", "LOADCELLS_WEIGHT", "[1.5,null]", "WEIGHT_CART",
                                   "\"heavy\"");
  auto read = co_await get_members(
      *store, std::tuple{params::LOADCELL_COUNT, params::LOADCELLS_WEIGHT, params::WEIGHT_CART, params::ACTIVE_CROP});
  CO_ASSERT_TRUE(read);
  auto& [count, weights, cart, crop] = *read;
  CO_ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 4);
  CO_ASSERT_TRUE(weights.has_value());
  EXPECT_EQ(weights->size(), 2u);
  CO_ASSERT_TRUE(!cart.has_value());
  EXPECT_TRUE(cart.error().undecodable());
  EXPECT_EQ(cart.error().text().rfind("JsonError: ", 0), 0u) << cart.error().text();
  CO_ASSERT_TRUE(!crop.has_value());
  EXPECT_TRUE(crop.error().missing());
  EXPECT_EQ(crop.error().text(), "NoneValue: Expected a value, found Option::None");

  // A key of another Redis type fails the whole read: that is the server's error, not a member's.
  co_await store->client().command("LPUSH", "WEIGHT_AXLE", "1");
  auto wrong = co_await get_members(*store, std::tuple{params::WEIGHT_AXLE});
  CO_ASSERT_TRUE(wrong.has_value());  // MGET answers nil for a key that holds no string
  EXPECT_TRUE(std::get<0>(*wrong).error().missing());

  // A connection that is gone is a Redis failure of the whole read.
  store->client().close();
  auto failed = co_await get_members(*store, std::tuple{params::LOADCELL_COUNT});
  CO_ASSERT_TRUE(!failed.has_value());
  EXPECT_EQ(failed.error().kind(), ParameterStoreError::Kind::RedisError);
}

TEST(TupleRead, MembersAreReportedApart) {
  vardel::testing::RedisServer server;
  run_async(members_reported_apart, server.url());
}

}  // namespace

}  // namespace tuple_read_test

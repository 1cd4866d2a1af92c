// labels: integration parameter_store
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "parameter_store/parameter_store.hpp"
#include "parameter_store/tests/async_test_support.hpp"
#include "testing/fake_resp3_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/redis_server.hpp"

// A namespace of its own: this file shares a unity batch with the other tests below its top folder.
namespace parameter_store_test {

namespace asio = boost::asio;
using namespace vardel::parameter_store;
using vardel::log::Level;
using vardel::test_support::run_async;
using vardel::test_support::sleep_for;
using vardel::testing::FakeResp3Server;
using vardel::testing::LogCapture;
using vardel::testing::RedisServer;
using Kind = ParameterStoreError::Kind;

namespace {

// The coroutine bodies below open a store with ParameterStore::from_url and drive its get, set and
// rpop, while a RedisServer handle sends raw commands beside it to plant text or read back the
// exact bytes stored. The TEST wrappers at the end create the server, then hand its URL by value
// and the server or result vector by pointer to run_async, so those objects must outlive the run.
// CO_ASSERT_TRUE ends a body early when going on would dereference a missing result. One body
// talks to a scripted FakeResp3Server instead, whose replies are tied to the order of its reads.
// List validation, error texts and key matching are tested without a server.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Nothing is stored under FOLD_ANGLE_MAX here, because the test starts with a server of its own.
// The same absent key is read twice, first alone and then as a tuple member, since the two paths
// report it differently.
asio::awaitable<void> none_value_alone_redis_error_in_tuple(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  auto alone = co_await store->get(params::FOLD_ANGLE_MAX);
  CO_ASSERT_TRUE(!alone.has_value());
  EXPECT_EQ(alone.error().kind(), Kind::NoneValue);
  EXPECT_EQ(alone.error().display(), "NoneValue: Expected a value, found Option::None");

  // Writing the first member leaves FOLD_ANGLE_MAX as the sole missing one, so the tuple error can
  // come from nowhere else.
  auto written = co_await store->set(params::FOLD_ANGLE_MIN, 1.5f);
  EXPECT_TRUE(written.has_value());
  auto in_tuple = co_await store->get(std::tuple{params::FOLD_ANGLE_MIN, params::FOLD_ANGLE_MAX});
  CO_ASSERT_TRUE(!in_tuple.has_value());
  // A caller that checks just for NoneValue will miss an absent member of a tuple: there the null
  // fails as a client type error wrapped in RedisError.
  EXPECT_EQ(in_tuple.error().kind(), Kind::RedisError) << in_tuple.error().display();
  EXPECT_EQ(in_tuple.error().redis_error()->kind(), resp3::ClientError::Kind::Type);
}

// Texts are planted with raw SET commands, so the decoder meets forms that the store's own encoder
// would not write.
asio::awaitable<void> decoding_is_strict(std::string url, RedisServer* redis) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  struct Case {
    std::string stored;
    bool ok;
  };
  // White space around the number is accepted. Trailing characters, a second value, a quoted
  // number, an empty text and a list are not, even where a number could be picked out of them.
  const std::vector<Case> cases = {
      {"1.5", true},      {" 1.5\n", true}, {"1.5x", false},  {"1.5 2", false},
      {"\"1.5\"", false}, {"", false},      {"[1.5]", false}, {"1.5,", false},
  };
  for (const auto& c : cases) {
    // The GET at the end of the round compares the whole blob reply, length included: for 1.5x it
    // must be $4, a line break, 1.5x and a line break.
    redis->command({"SET", "FOLD_ANGLE", c.stored});
    auto got = co_await store->get(params::FOLD_ANGLE);
    EXPECT_EQ(got.has_value(), c.ok) << "stored: " << c.stored;
    if (!got) {
      EXPECT_EQ(got.error().kind(), Kind::JsonError);
      // rfind with position 0 can match at the start alone, so this is a prefix test; the wording
      // after the prefix is left open.
      EXPECT_EQ(got.error().display().rfind("JsonError: ", 0), 0u);
    }
    // A text that does not decode is left as it is.
    EXPECT_EQ(redis->command({"GET", "FOLD_ANGLE"}),
              "$" + std::to_string(c.stored.size()) + "\r\n" + c.stored + "\r\n");
  }
  // In a tuple the first member that does not decode is the error.
  redis->command({"SET", "PTO_ON", "maybe"});
  // The text 1 is a valid f32, so PTO_SPEED decodes and the error must come from PTO_ON, although
  // that is the second member asked for.
  redis->command({"SET", "PTO_SPEED", "1"});
  auto pair = co_await store->get(std::tuple{params::PTO_SPEED, params::PTO_ON});
  CO_ASSERT_TRUE(!pair.has_value());
  EXPECT_EQ(pair.error().kind(), Kind::JsonError);
}

// JSON has no NaN, so the value travels as null and the f32 decoder turns null back into NaN. The
// raw GET checks the stored form apart from the decoder.
asio::awaitable<void> nan_round_trip(std::string url, RedisServer* redis) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  auto w = co_await store->set(params::FOLD_ANGLE, kNaN);
  EXPECT_TRUE(w.has_value());
  EXPECT_EQ(redis->command({"GET", "FOLD_ANGLE"}), "$4\r\nnull\r\n");
  auto single = co_await store->get(params::FOLD_ANGLE);
  CO_ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(std::isnan(*single));

  // Infinity is mixed in because it is also written as null. It therefore comes back as NaN, and a
  // reader can't tell the two apart.
  const std::vector<float> cells = {1.0f, kNaN, std::numeric_limits<float>::infinity(), 0.1f};
  auto wl = co_await store->set(params::LOADCELLS_WEIGHT, cells);
  EXPECT_TRUE(wl.has_value());
  // The text is 19 bytes long: 1.0 keeps its fraction, the two non-finite cells are null, and 0.1
  // is written in its short form.
  EXPECT_EQ(redis->command({"GET", "LOADCELLS_WEIGHT"}), "$19\r\n[1.0,null,null,0.1]\r\n");
  auto list = co_await store->get(params::LOADCELLS_WEIGHT);
  CO_ASSERT_TRUE(list.has_value());
  // The size is checked before the elements are indexed; a shorter list would make the reads below
  // undefined.
  CO_ASSERT_TRUE(list->size() == 4u);
  EXPECT_EQ((*list)[0], 1.0f);
  EXPECT_TRUE(std::isnan((*list)[1]));
  EXPECT_TRUE(std::isnan((*list)[2]));
  // Exact equality is intended: the short text 0.1 parses back to the same float.
  EXPECT_EQ((*list)[3], 0.1f);

  // Also as a tuple member.
  auto both = co_await store->get(std::tuple{params::FOLD_ANGLE, params::LOADCELLS_WEIGHT});
  CO_ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(std::isnan(std::get<0>(*both)));
}

// Writes and reads ten members of different value types with one key tuple. Keys and values are
// matched by position, so both tuples must be kept in the same order.
asio::awaitable<void> tuples_round_trip(std::string url, RedisServer* redis) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  const auto keys =
      std::tuple{params::MCU_RESET,          params::LOADCELL_COUNT, params::ASSET_NAME,    params::UNLOAD_FSM_STATE,
                 params::GATE_ANGLE_REVERSE, params::WEIGHT_EMA,     params::ACTIVE_FAULTS, params::AUGER_UPTIME,
                 params::PTO_SPEED,          params::FOLD_ANGLE};
  // The values probe the edges of their types: the quotes in the name need escaping, and
  // 4000000000 is above the int32 maximum of 2147483647, so it survives only as an unsigned
  // number.
  const auto values = std::tuple{true,
                                 std::int32_t{-4},
                                 std::string("Cart \"7\""),
                                 vardel::utils::WeightDetectionState::Unloading,
                                 std::vector<bool>{true, false},
                                 1234.5f,
                                 std::vector<std::string>{"A", "B"},
                                 std::uint32_t{4000000000u},
                                 0.1f,
                                 -0.0f};
  auto w = co_await store->set(keys, values);
  EXPECT_TRUE(w.has_value());
  auto r = co_await store->get(keys);
  CO_ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r == values);
  // The 12 bytes are the two outer quotes, the five of Cart and its space, the 7, and two escaped
  // quotes of two bytes each.
  EXPECT_EQ(redis->command({"GET", "ASSET_NAME"}), "$12\r\n\"Cart \\\"7\\\"\"\r\n");
  // The float is not widened to double before printing, which would have stored a longer text such
  // as 0.10000000149011612.
  EXPECT_EQ(redis->command({"GET", "PTO_SPEED"}), "$3\r\n0.1\r\n");
  EXPECT_EQ(redis->command({"GET", "MCU_RESET"}), "$4\r\ntrue\r\n");
  // One member alone as a tuple.
  auto one = co_await store->get(std::tuple{params::LOADCELL_COUNT});
  CO_ASSERT_TRUE(one.has_value());
  EXPECT_EQ(std::get<0>(*one), -4);
}

// Queue entries are handed over as raw text without JSON decoding, so first, which is no valid
// JSON, is a good entry.
asio::awaitable<void> rpop_takes_text(std::string url, RedisServer* redis) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  auto empty = co_await store->rpop(queues::FIELDS_UPDATED);
  CO_ASSERT_TRUE(!empty.has_value());
  // An absent queue gives RedisError, unlike a single get of an absent key, which gives NoneValue.
  EXPECT_EQ(empty.error().kind(), Kind::RedisError);
  redis->command({"RPUSH", "FIELDS_UPDATED", "first", "3"});
  // RPUSH appends in argument order and RPOP takes from the tail, so 3 comes out before first. It
  // stays the string 3 and does not become a number.
  auto three = co_await store->rpop(queues::FIELDS_UPDATED);
  CO_ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, "3");
  auto first = co_await store->rpop(queues::FIELDS_UPDATED);
  CO_ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "first");
  // Redis deletes a list once its last entry is popped, so this meets an absent key again, as the
  // first pop did.
  auto drained = co_await store->rpop(queues::FIELDS_UPDATED);
  EXPECT_FALSE(drained.has_value());
  // A key of another type is a Redis error too.
  redis->command({"SET", "FIELDS_DELETED", "x"});
  auto wrong = co_await store->rpop(queues::FIELDS_DELETED);
  CO_ASSERT_TRUE(!wrong.has_value());
  // The server itself refuses the command here, hence Kind::Response.
  EXPECT_EQ(wrong.error().redis_error()->kind(), resp3::ClientError::Kind::Response);
}

// Records what the stored hook receives for a series of writes. Six writes must lead to four
// calls, because the two that touch only Live parameters are silent.
asio::awaitable<void> stored_hook_only_for_stored(std::string url, std::vector<std::string>* calls) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  // The lambda copies the pointer, not the vector, so the vector owned by the test has to live as
  // long as the hook can be called.
  store->set_stored_hook([calls](const vardel::utils::Json& v) { calls->push_back(vardel::utils::dump_json(v)); });
  co_await store->set(params::WEIGHT_EMA, 1.0f);                                      // Live: no call
  // The hook gets an object, not a bare value, and its key is the parameter name in lower case.
  co_await store->set(params::FOLD_ANGLE_MAX, 80.5f);                                 // Stored
  co_await store->set(std::tuple{params::PTO_ON, params::WEIGHT_EMA}, {true, 2.0f});  // all Live
  co_await store->set(std::tuple{params::WEIGHT_EMA, params::WHEEL_RADIUS, params::PTO_ON, params::ASSET_NAME},
                      {3.0f, 0.5f, false, std::string("x")});
  co_await store->set(params::FOLD_ANGLE_MIN, kNaN);  // the hook gets null for a non-finite value
  // A clone shares the hook slot.
  auto copy = store->clone();
  // The hook was set on store alone; a call arriving through copy shows that the clone reaches the
  // same slot.
  co_await copy.set(params::LOADCELL_COUNT, 6);
  // The mixed tuple yields one call with its two Stored members, wheel_radius and asset_name.
  // WEIGHT_EMA and PTO_ON are left out because they are Live.
  EXPECT_EQ(*calls,
            (std::vector<std::string>{"{\"fold_angle_max\":80.5}", "{\"asset_name\":\"x\",\"wheel_radius\":0.5}",
                                      "{\"fold_angle_min\":null}", "{\"loadcell_count\":6}"}));
}

asio::awaitable<void> copies_share_one_connection(std::string url) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  const ParameterStore copy = store->clone();
  // CLIENT ID returns a number that the server gives to each connection, so equal ids mean that
  // both stores send over the same one.
  auto a = co_await store->client().command("CLIENT", "ID");
  auto b = co_await copy.client().command("CLIENT", "ID");
  CO_ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->integer, b->integer);
  // A write through the clone must be visible to a read through the original.
  co_await copy.set(params::ASSET_SERIAL, std::string("SN-1"));
  auto seen = co_await store->get(params::ASSET_SERIAL);
  CO_ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "SN-1");
}

// The store is taken by value so that the coroutine frame owns its copy; a detached task must not
// depend on a reference into its spawner.
asio::awaitable<void> set_in_task(ParameterStore store, int value) {
  co_await store.set(params::LOADCELL_COUNT, value);
}

// The tasks share one thread and are spawned with the values 1 to 500 in order. If the store sent
// a later write ahead of an earlier one, the key could end on something other than 500.
asio::awaitable<void> writes_keep_submission_order(std::string url, RedisServer* redis) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  auto ex = co_await asio::this_coro::executor;
  // Many tasks write the same key; each starts after the previous one (the order they are spawned).
  for (int i = 1; i <= 500; ++i) asio::co_spawn(ex, set_in_task(*store, i), asio::detached);
  // Detached tasks can't be awaited, so this body gives up the thread for a while to let them run
  // and finish before the final read.
  co_await sleep_for(std::chrono::milliseconds(300));
  auto last = co_await store->get(params::LOADCELL_COUNT);
  CO_ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 500);
  // Reads over the server handle as well, so the result does not rest on the store's own
  // connection.
  EXPECT_EQ(redis->command({"GET", "LOADCELL_COUNT"}), "$3\r\n500\r\n");
}

// Tries three URLs in turn: one that is malformed, one that nobody listens on and one that works.
asio::awaitable<void> connecting(std::string good, std::string refused) {
  // The colon after the scheme is missing, so this text can't be read as a redis URL. It is
  // reported with the same kind as a refused connection.
  auto bad = co_await ParameterStore::from_url("redis//nope");
  CO_ASSERT_TRUE(!bad.has_value());
  EXPECT_EQ(bad.error().kind(), Kind::RedisError);
  auto down = co_await ParameterStore::from_url(refused);
  CO_ASSERT_TRUE(!down.has_value());
  EXPECT_EQ(down.error().kind(), Kind::RedisError);
  // Whatever the URL asks, the store speaks RESP3.
  auto ok = co_await ParameterStore::from_url(good + "?protocol=resp2");
  CO_ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->client().protocol(), RespProtocol::Resp3);
}

// A list under a key that is read as a string makes the server answer GET with an error, which
// must reach the caller without upsetting the connection.
asio::awaitable<void> key_of_another_redis_type(std::string url, RedisServer* redis) {
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  redis->command({"RPUSH", "FOLD_ANGLE", "1.5"});
  auto got = co_await store->get(params::FOLD_ANGLE);
  CO_ASSERT_TRUE(!got.has_value());
  EXPECT_EQ(got.error().kind(), Kind::RedisError);
  CO_ASSERT_TRUE(got.error().redis_error() != nullptr);
  EXPECT_EQ(got.error().redis_error()->kind(), resp3::ClientError::Kind::Response);
  // The detail starts with the server's own error code, so callers can tell this case from other
  // refusals.
  EXPECT_EQ(got.error().redis_error()->detail().rfind("WRONGTYPE", 0), 0u) << got.error().display();
  // The connection goes on in step.
  redis->command({"DEL", "FOLD_ANGLE"});
  // Replies are matched to commands by order. Had the error reply not been consumed, this set
  // would pick it up instead of its own answer.
  EXPECT_TRUE((co_await store->set(params::FOLD_ANGLE, 2.5f)).has_value());
  auto again = co_await store->get(params::FOLD_ANGLE);
  CO_ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 2.5f);
}

// Works as a pair with the handler in ParameterStoreFake, which picks its replies by key name. The
// read of WEIGHT_EMA must come before that of WEIGHT_EMA_VOLUME, because the second reply also
// carries the late first one.
asio::awaitable<void> replies_a_server_could_send(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  auto store = co_await ParameterStore::from_url(url);
  CO_ASSERT_TRUE(store.has_value());
  // Text in another form than a blob decodes the same.
  auto simple = co_await store->get(params::FOLD_ANGLE);
  // The fake sends 1.5 as a simple string, a line starting with a plus sign, where a real server
  // answers GET with a blob.
  CO_ASSERT_TRUE(simple.has_value());
  EXPECT_EQ(*simple, 1.5f);
  // A reply of another type is a type error that shows the reply.
  auto list = co_await store->get(params::PTO_SPEED);
  // The fake answers with an array whose one element is 1.5; the element must not be unpacked and
  // taken as the value.
  CO_ASSERT_TRUE(!list.has_value());
  CO_ASSERT_TRUE(list.error().redis_error() != nullptr);
  EXPECT_EQ(list.error().redis_error()->kind(), resp3::ClientError::Kind::Type);
  EXPECT_NE(list.error().display().find("array"), std::string::npos) << list.error().display();
  // A GET given up before its reply comes: the late reply is dropped, not decoded for a caller
  // that is gone nor handed to the next one.
  auto raced = co_await (store->get(params::WEIGHT_EMA) || sleep_for(std::chrono::milliseconds(100)));
  // The || operator finishes with the first side to complete and cancels the other. Index 1 is the
  // sleep, which wins because the fake holds back the reply to this GET.
  EXPECT_EQ(raced.index(), 1u);
  auto next = co_await store->get(params::WEIGHT_EMA_VOLUME);
  // CO_ASSERT_TRUE prints just the condition, so the error text is reported first to make a
  // failure readable.
  if (!next) ADD_FAILURE() << next.error().display();
  CO_ASSERT_TRUE(next.has_value());
  // The fake sends 7.5 and then 42 at this point. The cancelled GET must still claim 7.5; if its
  // place in the queue were dropped, this read would return 7.5.
  EXPECT_EQ(*next, 42.0f);
}

}  // namespace

TEST(ParameterStore, MissingKeyIsNoneValueAloneAndRedisErrorInATuple) {
  RedisServer redis;
  run_async(none_value_alone_redis_error_in_tuple, redis.url());
}

TEST(ParameterStore, DecodingIsStrictAndLeavesTheTextAlone) {
  RedisServer redis;
  run_async(decoding_is_strict, redis.url(), &redis);
}

TEST(ParameterStore, NanIsWrittenAsNullAndReadBackAsNan) {
  RedisServer redis;
  run_async(nan_round_trip, redis.url(), &redis);
}

TEST(ParameterStore, TuplesOfUpToTenRoundTrip) {
  RedisServer redis;
  run_async(tuples_round_trip, redis.url(), &redis);
}

TEST(ParameterStore, RpopTakesEntriesAsTextAndFailsOnAnEmptyQueue) {
  RedisServer redis;
  run_async(rpop_takes_text, redis.url(), &redis);
}

TEST(ParameterStore, StoredHookOnlyForStoredMembers) {
  RedisServer redis;
  // Declared outside the coroutine because the hook writes to it through a pointer; it has to
  // outlive the run.
  std::vector<std::string> calls;
  run_async(stored_hook_only_for_stored, redis.url(), &calls);
}

TEST(ParameterStore, CopiesShareOneConnection) {
  RedisServer redis;
  run_async(copies_share_one_connection, redis.url());
}

TEST(ParameterStore, WritesKeepTheirSubmissionOrder) {
  RedisServer redis;
  run_async(writes_keep_submission_order, redis.url(), &redis);
}

TEST(ParameterStore, ConnectsWithResp3AndReportsFailures) {
  RedisServer redis;
  // The capture has to exist before the store connects, or the log line counted below would be
  // missed.
  LogCapture logs(Level::Info);
  run_async(connecting, redis.url(), "redis://127.0.0.1:" + std::to_string(vardel::testing::free_loopback_port()));
  // Of the three connection attempts in the body one succeeds, so exactly one line is expected; a
  // failed attempt must not log it.
  EXPECT_EQ(logs.count(Level::Info, "parameter_store", "Connected to redis, protocol version RESP3"), 1u);
}

TEST(ParameterStore, ValidateListParamWarnsOnAWrongLength) {
  // Captures down to Trace, so the empty result below means that a matching length logs nothing at
  // any level.
  LogCapture logs(Level::Trace);
  const std::vector<float> four(4, 1.0f);
  validate_list_param(params::LOADCELLS_WEIGHT, four, 4);
  EXPECT_TRUE(logs.events_for("parameter_store").empty());
  // The check takes the list and the expected length and reports a mismatch through the log. An
  // empty list counts as 0 elements and is not skipped.
  validate_list_param(params::LOADCELLS_WEIGHT, four, 6);
  validate_list_param(params::GATE_SENSOR_ERROR, std::vector<bool>{}, 2);
  EXPECT_EQ(
      logs.lines_for("parameter_store"),
      (std::vector<std::pair<Level, std::string>>{{Level::Warn, "LOADCELLS_WEIGHT contains 4 elements, expected 6"},
                                                  {Level::Warn, "GATE_SENSOR_ERROR contains 0 elements, expected 2"}}));
}

// Pins the exact texts. display gives the outer kind and a message, while debug also names the
// inner client error kind and quotes its message.
TEST(ParameterStoreError, DisplayAndDebugTexts) {
  using resp3::ClientError;
  const auto redis = ParameterStoreError::redis(ClientError(ClientError::Kind::Cancelled, "Watchers aren't running!"));
  EXPECT_EQ(redis.display(), "RedisError: Watchers aren't running!");
  EXPECT_EQ(redis.debug(), "RedisError(Cancelled: \"Watchers aren't running!\")");
  // An Io error brings its own I/O error prefix, whereas the Cancelled one above shows its bare
  // message.
  EXPECT_EQ(ParameterStoreError::redis(ClientError(ClientError::Kind::Io, "connection reset")).display(),
            "RedisError: I/O error: connection reset");
  EXPECT_EQ(ParameterStoreError::recv(vardel::async::RecvError::closed()).display(), "RecvError: channel closed");
  EXPECT_EQ(ParameterStoreError::join("update task failed: boom").display(), "JoinError: update task failed: boom");
  EXPECT_EQ(ParameterStoreError::json(vardel::utils::JsonError("trailing characters")).display(),
            "JsonError: trailing characters");
  EXPECT_EQ(ParameterStoreError::none_value().display(), "NoneValue: Expected a value, found Option::None");
  EXPECT_EQ(ParameterStoreError::none_value().debug(), "NoneValue");
  // fmt prints the display text, not the debug one.
  EXPECT_EQ(fmt::format("{}", ParameterStoreError::none_value()), "NoneValue: Expected a value, found Option::None");
}

// raw() drops the value type, which lets one contains check serve parameters of different types.
TEST(ParameterStoreKeys, ContainsComparesNames) {
  const auto tuple = std::tuple{params::FOLD_ANGLE, params::PIVOT_ANGLE};
  EXPECT_TRUE(contains(tuple, params::PIVOT_ANGLE.raw()));
  EXPECT_FALSE(contains(tuple, params::FOLD_ANGLE_MAX.raw()));
  // A lone parameter works as a key set too, and one built on the spot matches the catalogue's
  // because names are compared.
  EXPECT_TRUE(contains(params::WEIGHT_CART, Parameter<float>("WEIGHT_CART", Persistence::Live).raw()));
  // tuple is const, so decltype carries the const along; it is stripped to name Keys with the
  // plain tuple type.
  EXPECT_EQ(Keys<std::remove_const_t<decltype(tuple)>>::debug(tuple),
            "(" + params::FOLD_ANGLE.debug() + ", " + params::PIVOT_ANGLE.debug() + ")");
}

TEST(ParameterStore, GetOfAKeyOfAnotherRedisTypeIsTheServersError) {
  RedisServer redis;
  run_async(key_of_another_redis_type, redis.url(), &redis);
}

TEST(ParameterStoreFake, GetReadsEveryTextFormAndDropsTheReplyOfAGetGivenUp) {
  FakeResp3Server fake;
  // Only GET is scripted. Other commands, such as those sent while connecting, need the default
  // reply or the store would not come up.
  fake.on_command([](const std::vector<std::string>& argv) {
    if (argv[0] != "GET") return FakeResp3Server::default_reply(argv);
    if (argv[1] == "FOLD_ANGLE") return std::string("+1.5\r\n");
    // An array of one blob, so the payload looks like a number while the reply type is wrong for a
    // GET.
    if (argv[1] == "PTO_SPEED") return std::string("*1\r\n$3\r\n1.5\r\n");
    if (argv[1] == "WEIGHT_EMA") return std::string();  // answered below, late
    // The late reply first, then this one's.
    if (argv[1] == "WEIGHT_EMA_VOLUME") return std::string("$3\r\n7.5\r\n$2\r\n42\r\n");
    // RESP3 null, the answer for an absent key, covers any other name that is read.
    return std::string("_\r\n");
  });
  run_async(replies_a_server_could_send, fake.url());
}

}  // namespace parameter_store_test

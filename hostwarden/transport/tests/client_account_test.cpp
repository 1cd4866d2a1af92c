// labels: unit hostwarden
// The one account of what each client holds: a resource is taken only within the connection's,
// the address's and the server's shares; what one address holds never takes another's share, and
// when a total is full the address holding the most gives way to a newcomer; and everything taken
// comes back, by hold or with the connection. The command queue's turns go round the clients that wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hostwarden/transport/client_account.hpp"
#include "hostwarden/transport/command_turns.hpp"
#include "hostwarden/transport/http2.hpp"
#include "hostwarden/transport/server.hpp"

namespace client_account_test {

using namespace vardel::hostwarden;

namespace {

// Runs what is ready (an io_context that ran out of work stops until restarted).
void run_ready(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Files: 2 a connection, 3 an address, 5 in all.
std::shared_ptr<ClientLedger> small_ledger() {
  return std::make_shared<ClientLedger>(
      ClientLedger::Shares{.files = {.per_connection = 2, .per_address = 3, .total = 5},
                           .body_bytes = {.per_connection = 100, .per_address = 150, .total = 1000}});
}

}  // namespace

TEST(ClientAccount, EachShareBoundsWhatIsTakenAndTheOtherAddressesKeepTheirs) {
  auto ledger = small_ledger();
  auto first = ledger->open("10.0.0.1");
  auto second = ledger->open("10.0.0.1");
  auto other = ledger->open("10.0.0.2");
  auto third = ledger->open("10.0.0.3");

  EXPECT_TRUE(first->take(Held::Files, 2));
  EXPECT_FALSE(first->take(Held::Files, 1)) << "past the connection's share";
  EXPECT_TRUE(second->take(Held::Files, 1));
  EXPECT_FALSE(second->take(Held::Files, 1)) << "past the address's share, within the connection's";
  EXPECT_EQ(second->held(Held::Files), 1u) << "a refusal takes nothing";
  EXPECT_EQ(ledger->held_by_address("10.0.0.1", Held::Files), 3u);
  // Another address still has its share, up to the total.
  EXPECT_TRUE(other->take(Held::Files, 2));
  EXPECT_FALSE(third->take(Held::Files, 1)) << "past the total";
  EXPECT_EQ(ledger->total(Held::Files), 5u);

  first->give_back(Held::Files, 2);
  EXPECT_TRUE(third->take(Held::Files, 1));
  EXPECT_TRUE(second->take(Held::Files, 1));
  // More than a share at once is never taken, whatever is free.
  auto fresh = ledger->open("10.0.0.4");
  ledger.reset();  // the accounts keep their book
  EXPECT_FALSE(fresh->take(Held::BodyBytes, 101));
  EXPECT_TRUE(fresh->take(Held::BodyBytes, 100));
}

TEST(ClientAccount, CountedBytesWithoutAShareStillFillTheShareOfWhatIsTaken) {
  auto ledger = small_ledger();
  auto account = ledger->open("10.0.0.1");
  // Body bytes queued in front of a handler (the windows bound them) count...
  account->add(Held::BodyBytes, 80);
  // ...so a handler may keep only the rest of the connection's share.
  EXPECT_FALSE(account->take(Held::BodyBytes, 30));
  EXPECT_TRUE(account->take(Held::BodyBytes, 20));
  account->give_back(Held::BodyBytes, 80);
  EXPECT_EQ(account->held(Held::BodyBytes), 20u);
  // Counted without a share (the shares of this ledger leave handlers unbounded).
  account->add(Held::Handlers, 250);
  account->add(Held::EndingHandlers, 3);
  EXPECT_EQ(ledger->total(Held::Handlers), 250u);
  EXPECT_EQ(account->held(Held::EndingHandlers), 3u);
}

TEST(ClientAccount, HoldsGiveBackWhenTheyGoAndTheConnectionGivesBackWhatIsLeft) {
  auto ledger = small_ledger();
  std::vector<std::string> released;
  ledger->on_release([&] { released.push_back("released"); });
  auto account = ledger->open("10.0.0.1");
  {
    Hold body = Hold::take(account, Held::BodyBytes, 40);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body.grow(60));
    EXPECT_FALSE(body.grow(1)) << "past the connection's share";
    EXPECT_EQ(body.amount(), 100u);
    Hold moved = std::move(body);
    EXPECT_EQ(ledger->total(Held::BodyBytes), 100u);
    EXPECT_FALSE(Hold::take(account, Held::BodyBytes, 1));
  }
  EXPECT_EQ(ledger->total(Held::BodyBytes), 0u);
  EXPECT_EQ(released.size(), 1u) << "bodies given back: a memory check follows";
  {
    Hold file = Hold::take(account, Held::Files, 1);
    EXPECT_TRUE(file);
  }
  EXPECT_EQ(released.size(), 1u) << "a file given back frees no heap";
  EXPECT_FALSE(Hold::take(nullptr, Held::Files, 1));

  // A hold outlives the connection's own reference; counts added without a hold go with it.
  Hold file = Hold::take(account, Held::Files, 1);
  account->add(Held::Handlers, 2);
  account->add(Held::BodyBytes, 10);
  account.reset();
  EXPECT_EQ(ledger->total(Held::Files), 1u);
  EXPECT_EQ(ledger->addresses(), 1u);
  file.release();
  EXPECT_EQ(ledger->total(Held::Files), 0u);
  EXPECT_EQ(ledger->total(Held::Handlers), 0u);
  EXPECT_EQ(ledger->total(Held::BodyBytes), 0u);
  EXPECT_EQ(ledger->addresses(), 0u) << "nothing left behind for an address that is gone";
}

// The rule of one take, whatever the resource: the connection's share, the address's (which an
// address alone may pass where the share lends), then the total; a full total is a chance to make
// room only for a taker that stays within its fair share, which shrinks as more addresses hold some.
TEST(ClientAccount, ATakeFitsTheSharesOrMakesRoomWithinItsFairShare) {
  const Share plain{.per_connection = 8, .per_address = 20, .total = 100};
  const Share floor{.per_connection = 8, .per_address = 20, .total = 100, .minimum = 12};
  const Share lending{.per_connection = kUnbounded, .per_address = 20, .total = 100, .lend_when_alone = true};
  struct Case {
    const char* what;
    const Share& share;
    std::uint64_t connection, address, total;
    std::size_t holders;
    bool others_hold;
    std::uint64_t amount;
    Fit fit;
  };
  const Case cases[] = {
      {"within every share", plain, 0, 0, 0, 1, false, 1, Fit::Fits},
      {"past the connection's share", plain, 8, 8, 8, 1, false, 1, Fit::PastConnection},
      {"past the address's share", plain, 2, 20, 20, 2, true, 1, Fit::Refused},
      {"up to the total", plain, 0, 0, 99, 5, true, 1, Fit::Fits},
      {"more than a share at once", plain, 0, 0, 0, 1, false, 21, Fit::PastConnection},
      {"a newcomer at a full total makes room", plain, 0, 0, 100, 5, true, 1, Fit::MakeRoom},
      {"up to its fair share of five", plain, 0, 19, 100, 5, true, 1, Fit::MakeRoom},
      {"past its fair share of five", plain, 0, 20, 100, 5, true, 1, Fit::Refused},
      {"the fair share shrinks with more holders", plain, 0, 10, 100, 10, true, 1, Fit::Refused},
      {"ten holders: a tenth each", plain, 0, 9, 100, 10, true, 1, Fit::MakeRoom},
      {"the minimum holds however many addresses hold some", floor, 0, 11, 100, 50, true, 1, Fit::MakeRoom},
      {"past the minimum and the fair share", floor, 0, 12, 100, 50, true, 1, Fit::Refused},
      {"a share that does not lend refuses an address alone", plain, 0, 20, 20, 1, false, 1, Fit::Refused},
      {"an address alone borrows past its share", lending, 0, 60, 60, 1, false, 1, Fit::Fits},
      {"up to the total", lending, 0, 99, 99, 1, false, 1, Fit::Fits},
      {"alone at a full total nobody can make room but itself", lending, 0, 100, 100, 1, false, 1, Fit::Refused},
      {"with others holding, the share applies again", lending, 0, 20, 30, 2, true, 1, Fit::Refused},
      {"a newcomer beside a lender at a full total makes room", lending, 0, 0, 100, 2, true, 1, Fit::MakeRoom},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_share(c.share, c.connection, c.address, c.total, c.holders, c.others_hold, c.amount), c.fit)
        << c.what;
  }
}

namespace {

// A ledger whose holds say how they give way: each records its name when asked, and is given back
// when the test says (as a socket's close ends its task a turn later).
struct GiveWayBook {
  explicit GiveWayBook(Share files) : ledger(std::make_shared<ClientLedger>(ClientLedger::Shares{.files = files})) {}

  // One file of `address`, giving way in `order` (none: it cannot give way now).
  bool hold(const std::string& address, std::optional<GiveWayOrder> order = GiveWayOrder{1, 0},
            const std::string& name = "") {
    auto account = ledger->open(address);
    const std::string called = name.empty() ? address + "#" + std::to_string(holds.size()) : name;
    Hold held =
        Hold::take(account, Held::Files, 1,
                   GiveWay{.order = [order] { return order; }, .go = [this, called] { gone.push_back(called); }});
    if (!held) return false;
    names.push_back(called);
    holds.push_back(std::move(held));
    return true;
  }
  // Gives back what was asked to give way.
  void let_go() {
    for (const auto& name : gone) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) holds[i].release();
      }
    }
  }
  std::uint64_t of(const std::string& address) const { return ledger->held_by_address(address, Held::Files); }

  std::shared_ptr<ClientLedger> ledger;
  std::vector<Hold> holds;
  std::vector<std::string> names;
  std::vector<std::string> gone;
};

}  // namespace

// Who gives way at a full total: the address holding the most, by its first hold in order, and only
// when it holds more than the taker would after its take; nobody else loses anything.
TEST(ClientAccount, TheAddressHoldingTheMostGivesWayToANewcomer) {
  struct Holding {
    const char* address;
    std::uint64_t rank;
    std::int64_t key;
    bool can_go;
  };
  struct Case {
    const char* what;
    Share share;
    std::vector<Holding> held;
    const char* taker;
    bool granted;
    std::vector<std::string> gone;
  };
  const Share five{.per_connection = kUnbounded, .per_address = 5, .total = 5};
  const Share four_min2{.per_connection = kUnbounded, .per_address = 4, .total = 4, .minimum = 2};
  const Case cases[] = {
      {"the top holder's first hold in order goes",
       five,
       {{"a", 1, 5, true}, {"a", 0, 9, true}, {"a", 1, 1, true}, {"b", 0, 0, true}, {"b", 0, 1, true}},
       "n",
       true,
       {"a#1"}},
      {"among holds of one rank the lowest key goes",
       five,
       {{"a", 1, 5, true}, {"a", 1, 2, true}, {"a", 1, 7, true}, {"b", 0, 0, true}, {"c", 0, 0, true}},
       "n",
       true,
       {"a#1"}},
      {"a hold that cannot give way now is passed over",
       five,
       {{"a", 1, 1, false}, {"a", 1, 2, true}, {"a", 1, 3, false}, {"b", 0, 0, true}, {"c", 0, 0, true}},
       "n",
       true,
       {"a#1"}},
      {"when the top holder has nothing that can go, the next holding more does",
       five,
       {{"a", 1, 1, false}, {"a", 1, 2, false}, {"a", 1, 3, false}, {"b", 0, 0, true}, {"b", 1, 0, true}},
       "n",
       true,
       {"b#3"}},
      {"nobody holding more than the taker would after: refused",
       four_min2,
       {{"a", 0, 0, true}, {"a", 0, 1, true}, {"b", 0, 0, true}, {"n", 1, 0, true}},
       "n",
       false,
       {}},
      {"an address never gives way to itself",
       five,
       {{"a", 1, 0, true}, {"a", 1, 1, true}, {"a", 1, 2, true}, {"a", 1, 3, true}, {"a", 1, 4, true}},
       "a",
       false,
       {}},
      {"past its fair share the taker makes no room",
       five,
       {{"a", 0, 0, true}, {"a", 0, 1, true}, {"a", 0, 2, true}, {"n", 1, 0, true}, {"n", 1, 1, true}},
       "n",
       false,
       {}},
      {"past its fair share the taker may trade its own idle hold",
       five,
       {{"a", 0, 0, true}, {"a", 0, 1, true}, {"a", 0, 2, true}, {"n", 1, 0, true}, {"n", 0, 1, true}},
       "n",
       true,
       {"n#4"}},
  };
  for (const auto& c : cases) {
    GiveWayBook book(c.share);
    for (const auto& h : c.held) {
      ASSERT_TRUE(book.hold(
          h.address, h.can_go ? std::optional<GiveWayOrder>(GiveWayOrder{static_cast<std::uint8_t>(h.rank), h.key})
                              : std::nullopt))
          << c.what;
    }
    EXPECT_EQ(book.hold(c.taker), c.granted) << c.what;
    EXPECT_EQ(book.gone, c.gone) << c.what;
    // Granted at once, over the total by what is on its way back; even again when it has gone.
    EXPECT_EQ(book.ledger->total(Held::Files), c.share.total + (c.granted ? 1 : 0)) << c.what;
    book.let_go();
    EXPECT_EQ(book.ledger->total(Held::Files), c.share.total) << c.what;
    EXPECT_EQ(book.ledger->giving_way(Held::Files), 0u) << c.what;
  }
}

// As addresses come, each takes its place from the one holding the most, until each holds its fair
// share; a hold asked to give way is never asked twice, and what it holds counts free meanwhile.
TEST(ClientAccount, SharesShrinkAsMoreAddressesHoldSome) {
  GiveWayBook book({.per_address = 12, .total = 12, .minimum = 2});
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(book.hold("a", GiveWayOrder{1, i}));
  EXPECT_FALSE(book.hold("a")) << "full, and it holds the most";
  // A second address takes up to half, a hold of the first giving way for each (not yet gone).
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(book.hold("b", GiveWayOrder{1, i}));
  EXPECT_FALSE(book.hold("b")) << "past its fair share of two";
  EXPECT_EQ(book.gone, (std::vector<std::string>{"a#0", "a#1", "a#2", "a#3", "a#4", "a#5"}));
  EXPECT_EQ(book.ledger->giving_way(Held::Files), 6u);
  book.let_go();
  EXPECT_EQ(book.of("a"), 6u);
  EXPECT_EQ(book.of("b"), 6u);
  // With four addresses, three each.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(book.hold("c", GiveWayOrder{1, i}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(book.hold("d", GiveWayOrder{1, i}));
  EXPECT_FALSE(book.hold("d"));
  book.let_go();
  for (const char* address : {"a", "b", "c", "d"}) EXPECT_EQ(book.of(address), 3u) << address;
  EXPECT_EQ(book.ledger->total(Held::Files), 12u);
  // More addresses: each takes up to the minimum from those holding more than it would, and no
  // further than what they hold.
  const std::pair<const char*, std::uint64_t> newcomers[] = {{"e", 2}, {"f", 2}, {"g", 1}, {"h", 1}};
  for (const auto& [address, gets] : newcomers) {
    for (std::uint64_t i = 0; i < gets; ++i) EXPECT_TRUE(book.hold(address, GiveWayOrder{1, 0})) << address;
    EXPECT_FALSE(book.hold(address)) << address;
    book.let_go();
  }
  EXPECT_EQ(book.ledger->total(Held::Files), 12u);
  for (const char* address : {"a", "b", "c", "d"}) EXPECT_LE(book.of(address), 2u) << address;
  // The holds that went are gone for good; everything comes back.
  book.holds.clear();
  EXPECT_EQ(book.ledger->total(Held::Files), 0u);
  EXPECT_EQ(book.ledger->addresses(), 0u);
}

// At its own address's share, an address's idle hold (rank 0) gives way to that address's newcomer;
// a busy one never does to its own address.
TEST(ClientAccount, AtItsOwnShareAnAddressClosesItsIdleHold) {
  GiveWayBook book({.per_address = 3, .total = 10});
  ASSERT_TRUE(book.hold("a", GiveWayOrder{1, 0}));
  ASSERT_TRUE(book.hold("a", GiveWayOrder{0, 5}));
  ASSERT_TRUE(book.hold("a", GiveWayOrder{0, 2}));
  EXPECT_TRUE(book.hold("a", GiveWayOrder{1, 1}));
  EXPECT_EQ(book.gone, (std::vector<std::string>{"a#2"}));
  EXPECT_TRUE(book.hold("a", GiveWayOrder{1, 2}));
  EXPECT_FALSE(book.hold("a")) << "only busy holds left";
  EXPECT_EQ(book.gone, (std::vector<std::string>{"a#2", "a#1"}));
}

// A connection at its own share is refused outright: an idle hold of another of its address's
// connections would make no room on this one, so none is asked to give way for it.
TEST(ClientAccount, AConnectionAtItsOwnShareTradesNoHoldOfItsAddress) {
  auto ledger = std::make_shared<ClientLedger>(
      ClientLedger::Shares{.files = {.per_connection = 2, .per_address = 10, .total = 10}});
  auto busy = ledger->open("10.0.0.1");
  auto idle = ledger->open("10.0.0.1");
  std::vector<std::string> gone;
  Hold idle_file = Hold::take(idle, Held::Files, 1,
                              GiveWay{.order = [] { return std::optional<GiveWayOrder>(GiveWayOrder{0, 0}); },
                                      .go = [&gone] { gone.emplace_back("idle"); }});
  ASSERT_TRUE(idle_file);
  ASSERT_TRUE(busy->take(Held::Files, 2));
  EXPECT_FALSE(busy->take(Held::Files, 1));
  EXPECT_TRUE(gone.empty()) << "nothing of the address gave way for a take that could not fit";
  EXPECT_EQ(busy->held(Held::Files), 2u);
  EXPECT_EQ(ledger->total(Held::Files), 3u);
  busy->give_back(Held::Files, 2);
}

// An address alone in a lending queue may hold it all; a newcomer then takes a place from it.
TEST(ClientAccount, AnAddressAloneBorrowsPastItsShareUntilAnotherTakesAPlace) {
  auto ledger = std::make_shared<ClientLedger>(
      ClientLedger::Shares{.commands = {.per_address = 2, .total = 10, .minimum = 1, .lend_when_alone = true}});
  auto lone = ledger->open("10.0.0.1");
  auto second_connection = ledger->open("10.0.0.1");
  EXPECT_TRUE(lone->take(Held::Commands, 5));
  EXPECT_TRUE(second_connection->take(Held::Commands, 3)) << "the address is still alone";
  lone->give_back(Held::Commands, 2);
  auto other = ledger->open("10.0.0.2");
  EXPECT_TRUE(other->take(Held::Commands, 1));
  EXPECT_EQ(ledger->holders(Held::Commands), 2u);
  EXPECT_FALSE(lone->take(Held::Commands, 1)) << "another holds a place: the share applies again";
  other->give_back(Held::Commands, 1);
  EXPECT_EQ(ledger->holders(Held::Commands), 1u);
  EXPECT_TRUE(lone->take(Held::Commands, 1)) << "alone again";
  lone.reset();
  second_connection.reset();
  EXPECT_EQ(ledger->holders(Held::Commands), 0u);
  EXPECT_EQ(ledger->total(Held::Commands), 0u);

  // Alone with the queue full, its newest place gives way to a newcomer.
  auto lender = ledger->open("10.0.0.1");
  std::vector<Hold> places;
  std::vector<int> refused;
  for (int i = 0; i < 10; ++i) {
    places.push_back(Hold::take(lender, Held::Commands, 1,
                                GiveWay{.order =
                                            [i] {
                                              return std::optional<GiveWayOrder>(GiveWayOrder{1, -i});
                                            },
                                        .go =
                                            [&refused, &places, i] {
                                              refused.push_back(i);
                                              places[static_cast<std::size_t>(i)].release();
                                            }}));
    ASSERT_TRUE(places.back());
  }
  EXPECT_FALSE(lender->take(Held::Commands, 1));
  auto newcomer = ledger->open("10.0.0.3");
  EXPECT_TRUE(newcomer->take(Held::Commands, 1));
  EXPECT_EQ(refused, std::vector<int>{9}) << "its newest request is refused";
  EXPECT_EQ(ledger->total(Held::Commands), 10u) << "given back at once";
}

// A freed slot goes to the waiting client whose last turn lies furthest back (none first), whatever
// the length of the queues; each client's commands keep their order.
TEST(CommandTurns, SlotsGoRoundTheClientsThatWait) {
  boost::asio::io_context io;
  CommandTurns turns(1);
  std::vector<std::string> order;
  std::vector<CommandTurns::Turn> running;
  auto wait = [&](std::string client, std::string name) -> boost::asio::awaitable<void> {
    auto turn = co_await turns.take(client);
    order.push_back(name);
    running.push_back(std::move(turn));
  };
  auto spawn = [&](std::string client, std::string name) {
    boost::asio::co_spawn(io, wait(std::move(client), std::move(name)), boost::asio::detached);
    run_ready(io);
  };
  spawn("a", "a1");
  for (const char* name : {"a2", "a3", "a4"}) spawn("a", name);
  spawn("b", "b1");
  spawn("b", "b2");
  spawn("c", "c1");
  EXPECT_EQ(turns.waiting(), 6u);
  EXPECT_EQ(turns.clients_waiting(), 3u);
  auto next = [&] {
    running.front().release();
    running.erase(running.begin());
    run_ready(io);
  };
  for (int i = 0; i < 6; ++i) next();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "a4"}));
  next();
  EXPECT_EQ(turns.free(), 1u);
  EXPECT_EQ(turns.clients_waiting(), 0u);
}

// However many clients keep the slots busy, one that arrives later takes the next slot that frees;
// after that, the slots go to whoever had the fewest turns lately (the longest waiting first).
TEST(CommandTurns, ANewcomerTakesTheNextSlotThatFrees) {
  boost::asio::io_context io;
  CommandTurns turns(3);  // two for changes
  std::vector<std::string> order;
  std::deque<CommandTurns::Turn> running;
  auto wait = [&](std::string client) -> boost::asio::awaitable<void> {
    auto turn = co_await turns.take(client);
    order.push_back(client);
    running.push_back(std::move(turn));
  };
  auto spawn = [&](std::string client) {
    boost::asio::co_spawn(io, wait(std::move(client)), boost::asio::detached);
    run_ready(io);
  };
  auto next = [&] {
    running.front().release();
    running.pop_front();
    run_ready(io);
  };
  const std::vector<std::string> crowd = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"};
  for (int round = 0; round < 4; ++round) {
    for (const auto& client : crowd) spawn(client);
  }
  for (int i = 0; i < 12; ++i) next();  // c1 to c6 have had two turns, c7 and c8 one
  spawn("newcomer");
  next();
  EXPECT_EQ(order.back(), "newcomer");
  spawn("newcomer");
  for (int i = 0; i < 3; ++i) next();
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
            (std::vector<std::string>{"c7", "c8", "newcomer"}))
      << "its second request goes before the clients that had more turns, after those that had as many";
}

// Changes (restarts) leave a slot to the listings, and a freed slot goes to a waiting listing
// first: a listing waits for a listing at most, however many restarts wait.
TEST(CommandTurns, AListingNeverWaitsBehindChanges) {
  boost::asio::io_context io;
  CommandTurns turns(4);
  std::vector<std::string> order;
  std::deque<CommandTurns::Turn> changes;
  std::deque<CommandTurns::Turn> listings;
  auto wait = [&](std::string name, CommandTurns::Lane lane) -> boost::asio::awaitable<void> {
    auto turn = co_await turns.take(name.substr(0, 2), lane);
    order.push_back(name);
    (lane == CommandTurns::Lane::Listing ? listings : changes).push_back(std::move(turn));
  };
  auto spawn = [&](std::string name, CommandTurns::Lane lane) {
    boost::asio::co_spawn(io, wait(std::move(name), lane), boost::asio::detached);
    run_ready(io);
  };
  for (const char* client : {"c1", "c2", "c3", "c4", "c5", "c6"}) {
    for (int i = 0; i < 3; ++i) spawn(std::string(client) + "-restart", CommandTurns::Lane::Change);
  }
  EXPECT_EQ(changes.size(), 3u) << "the changes leave one slot";
  EXPECT_EQ(turns.free(), 1u);
  spawn("n1-list", CommandTurns::Lane::Listing);
  EXPECT_EQ(order.back(), "n1-list") << "the free slot is the listing's at once";
  spawn("n2-list", CommandTurns::Lane::Listing);
  EXPECT_EQ(order.back(), "n1-list");
  changes.front().release();  // a restart ends: the waiting listing goes before the restarts
  changes.pop_front();
  run_ready(io);
  EXPECT_EQ(order.back(), "n2-list");
  listings.front().release();  // a slot for the restarts again: they take it, up to three
  listings.pop_front();
  run_ready(io);
  EXPECT_EQ(changes.size(), 3u);
  EXPECT_EQ(turns.free(), 0u);
  listings.front().release();  // the listings' slot stays free
  listings.pop_front();
  run_ready(io);
  EXPECT_EQ(changes.size(), 3u);
  EXPECT_EQ(turns.free(), 1u);
}

TEST(CommandTurns, AWaitGivenUpLeavesTheLine) {
  boost::asio::io_context io;
  CommandTurns turns(1);
  auto held = std::make_shared<CommandTurns::Turn>();
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { *held = co_await turns.take("a"); },
                        boost::asio::detached);
  run_ready(io);
  boost::asio::cancellation_signal cancel;
  bool served = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto turn = co_await turns.take("b");
    served = true;
  }, boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  run_ready(io);
  EXPECT_EQ(turns.clients_waiting(), 1u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  run_ready(io);
  EXPECT_FALSE(served);
  EXPECT_EQ(turns.clients_waiting(), 0u);
  held->release();
  EXPECT_EQ(turns.free(), 1u);
}

// Requests for the same command that wait for a slot together share its one run; a run that has
// started takes nobody more; a request that gives up does not end the run for the others, and a
// run that everybody gave up leaves the line without starting.
TEST(SharedRuns, RequestsWaitingTogetherShareOneRunThatNoneOfThemCanEndForTheOthers) {
  boost::asio::io_context io;
  CommandTurns turns(1);
  SharedRuns runs(turns);
  auto busy = std::make_shared<CommandTurns::Turn>();
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { *busy = co_await turns.take("x"); },
                        boost::asio::detached);
  run_ready(io);
  ASSERT_TRUE(*busy) << "the one slot is taken";

  std::vector<std::string> started;  // the runs, by key
  auto run_of = [&](std::string key) -> SharedRuns::Run {
    return [&started, key]() -> boost::asio::awaitable<SharedRuns::Output> {
      started.push_back(key);
      co_return "output of " + key;
    };
  };
  struct Asker {
    std::optional<SharedRuns::Output> got;
    boost::asio::cancellation_signal cancel;
  };
  std::vector<std::unique_ptr<Asker>> askers;
  auto ask = [&](std::string key, std::string client) -> Asker& {
    askers.push_back(std::make_unique<Asker>());
    Asker& asker = *askers.back();
    boost::asio::co_spawn(
        io,
        [&runs, &asker, key, client, run = run_of(key)]() -> boost::asio::awaitable<void> {
          asker.got = co_await runs.run(key, client, run);
        },
        boost::asio::bind_cancellation_slot(asker.cancel.slot(), boost::asio::detached));
    run_ready(io);
    return asker;
  };
  Asker& first = ask("list", "a");
  Asker& second = ask("list", "b");
  Asker& third = ask("list", "c");
  Asker& other = ask("usage", "b");
  Asker& abandoned = ask("restart-like", "d");
  EXPECT_EQ(runs.waiting(), 3u) << "one run a key";
  first.cancel.emit(boost::asio::cancellation_type::terminal);
  abandoned.cancel.emit(boost::asio::cancellation_type::terminal);
  run_ready(io);
  EXPECT_EQ(runs.waiting(), 2u) << "a run everybody gave up is not found any more";

  busy->release();  // the slot goes to the run of "list" (its first asker's turn), which takes it
  run_ready(io);
  EXPECT_EQ(started, (std::vector<std::string>{"list", "usage"}));
  EXPECT_FALSE(first.got) << "gave up";
  ASSERT_TRUE(second.got && third.got && other.got);
  EXPECT_EQ(**second.got, "output of list");
  EXPECT_EQ(**third.got, "output of list");
  EXPECT_EQ(**other.got, "output of usage");
  EXPECT_FALSE(abandoned.got);
  EXPECT_EQ(runs.waiting(), 0u);
  EXPECT_EQ(turns.free(), 1u) << "every slot came back; the abandoned run never took one";
  EXPECT_EQ(turns.clients_waiting(), 0u);

  // A request after a run has started gets a run of its own.
  Asker& later = ask("list", "b");
  EXPECT_EQ(started.size(), 3u);
  ASSERT_TRUE(later.got);
  EXPECT_EQ(**later.got, "output of list");
}

TEST(ClientAccount, TheServersSharesFollowItsDescriptorBudget) {
  const auto shares = resolved_shares(ServerLimits{});
  EXPECT_EQ(shares.files.total, connection_cap());
  EXPECT_EQ(shares.files.per_address, connection_cap() / 4);
  EXPECT_EQ(shares.files.per_connection, 8u);
  EXPECT_GE(shares.files.minimum, shares.files.per_connection) << "one connection's files always fit";
  EXPECT_EQ(shares.connections.total, connection_cap());
  EXPECT_EQ(shares.connections.per_connection, 1u);
  EXPECT_GE(shares.connections.minimum, 6u) << "a front end's parallel connections always fit";
  // A client may keep ten connections at the advertised streams, and the command queue full when alone.
  EXPECT_GE(shares.handlers.per_address, 10u * kHttp2MaxStreams);
  EXPECT_GE(shares.commands.total, 10u * kHttp2MaxStreams);
  EXPECT_TRUE(shares.commands.lend_when_alone);
  EXPECT_LT(shares.body_bytes.per_address, shares.body_bytes.total);
  ServerLimits set;
  set.files = {.per_connection = 1, .per_address = 2, .total = 3};
  const auto given = resolved_shares(set);
  EXPECT_EQ(given.files.per_address, 2u);
  EXPECT_EQ(given.files.total, 3u);
}

}  // namespace client_account_test

namespace client_account_test {

// Bodies: four almost whole from each of as many addresses as fill the server's total; a newcomer's
// body makes one of the address holding the most give way (one body, not more), and is taken at
// once.
TEST(ClientAccount, ANewcomersBodyMakesTheAddressHoldingTheMostGiveWay) {
  const auto shares = resolved_shares(ServerLimits{});
  auto ledger = std::make_shared<ClientLedger>(shares);
  constexpr std::uint64_t kAlmost = 2 * 1024 * 1024 - 5;
  std::vector<std::shared_ptr<ClientAccount>> accounts;
  std::vector<Hold> bodies;
  std::vector<std::string> gone;
  const auto addresses = static_cast<int>(shares.body_bytes.total / shares.body_bytes.per_address);
  for (int address = 1; address <= addresses; ++address) {
    for (int i = 0; i < 4; ++i) {
      const std::string name = "127.1.0." + std::to_string(address);
      accounts.push_back(ledger->open(name));
      const std::int64_t key = address * 10 + i;
      bodies.push_back(Hold::take(accounts.back(), Held::BodyBytes, 1000,
                                  GiveWay{.order = [key] { return std::optional<GiveWayOrder>(GiveWayOrder{1, key}); },
                                          .go = [&gone, name, i] { gone.push_back(name + "#" + std::to_string(i)); }}));
      ASSERT_TRUE(bodies.back());
      // The body grows as its bytes come.
      ASSERT_TRUE(bodies.back().grow(kAlmost - 1000));
    }
  }
  EXPECT_EQ(ledger->total(Held::BodyBytes), static_cast<std::uint64_t>(addresses) * 4 * kAlmost);
  auto newcomer = ledger->open("127.1.0.100");
  Hold body = Hold::take(newcomer, Held::BodyBytes, 16 * 1024);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body.grow(48 * 1024));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone.front(), "127.1.0.1#0") << "the body coming longest of the first address holding the most";
}

}  // namespace client_account_test

namespace client_account_test {

// Bodies that came whole and wait with their handlers (for a command's turn) fill the server's
// total: they never gave way, and every newcomer's body was refused for as long as they waited.
// Now a whole body gives way too, after the bodies still coming of its address (the one coming
// longest first), and among the whole ones the oldest first.
TEST(ClientAccount, BodiesThatCameWholeGiveWayAfterTheOnesStillComing) {
  const auto shares = resolved_shares(ServerLimits{});
  constexpr std::uint64_t kBody = 2 * 1024 * 1024;
  const auto addresses = static_cast<int>(shares.body_bytes.total / shares.body_bytes.per_address);
  const auto per_address = static_cast<int>(shares.body_bytes.per_address / kBody);
  struct Case {
    const char* what;
    int coming;  // of each address's bodies, the last ones still coming
    std::string gone;
  };
  const Case cases[] = {
      {"all whole: the oldest of the address holding the most", 0, "127.1.0.1#0"},
      {"some still coming: the one coming longest", 2, "127.1.0.1#2"},
      {"all coming: the one coming longest", per_address, "127.1.0.1#0"},
  };
  for (const auto& c : cases) {
    auto ledger = std::make_shared<ClientLedger>(shares);
    std::vector<std::shared_ptr<ClientAccount>> accounts;
    std::vector<Hold> bodies;
    std::vector<std::string> gone;
    const auto start = std::chrono::steady_clock::now();
    for (int address = 1; address <= addresses; ++address) {
      for (int i = 0; i < per_address; ++i) {
        const std::string name = "127.1.0." + std::to_string(address);
        accounts.push_back(ledger->open(name));
        auto coming = std::make_shared<bool>(i >= per_address - c.coming);
        bodies.push_back(
            Hold::take(accounts.back(), Held::BodyBytes, kBody,
                       body_first_while_coming(start + std::chrono::milliseconds(address * 10 + i), coming,
                                               [&gone, name, i] { gone.push_back(name + "#" + std::to_string(i)); })));
        ASSERT_TRUE(bodies.back()) << c.what;
      }
    }
    ASSERT_EQ(ledger->total(Held::BodyBytes), shares.body_bytes.total) << c.what;
    auto newcomer = ledger->open("127.1.0.100");
    EXPECT_TRUE(Hold::take(newcomer, Held::BodyBytes, 34)) << c.what;
    EXPECT_EQ(gone, std::vector<std::string>{c.gone}) << c.what;
  }
  // A body without a way to end its request (made outside a server) never gives way.
  EXPECT_FALSE(body_first_while_coming(std::chrono::steady_clock::now(), std::make_shared<bool>(false), {}).go);
}

}  // namespace client_account_test

// labels: unit hostwarden
// The one account of what each client holds: a resource is taken only within the connection's,
// the address's and the server's shares; what one address holds never takes another's share, and
// the reserve is left for addresses that hold little; and everything taken comes back, by hold or
// with the connection. The command queue's turns go round the clients that wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

// The rule of one take, whatever the resource: the connection's share, then either the minimum an
// address may always take (from the whole total, the reserve included) or its share of what the
// reserve leaves; an address alone may go past its share where the share lends.
TEST(ClientAccount, ATakeFitsTheSharesAndLeavesTheReserveToAddressesHoldingLittle) {
  const Share plain{.per_connection = 8, .per_address = 20, .total = 100};
  const Share reserved{.per_connection = 8, .per_address = 20, .total = 100, .minimum = 4, .reserve = 10};
  const Share lending{.per_connection = kUnbounded, .per_address = 20, .total = 100, .minimum = 4, .reserve = 10,
                      .lend_when_alone = true};
  struct Case {
    const char* what;
    const Share& share;
    std::uint64_t connection, address, total;
    bool others_hold;
    std::uint64_t amount;
    bool fits;
  };
  const Case cases[] = {
      {"within every share", plain, 0, 0, 0, true, 1, true},
      {"past the connection's share", plain, 8, 8, 8, true, 1, false},
      {"past the address's share", plain, 2, 20, 20, true, 1, false},
      {"up to the total", plain, 0, 0, 99, true, 1, true},
      {"past the total", plain, 0, 0, 100, true, 1, false},
      {"more than a share at once", plain, 0, 0, 0, true, 21, false},
      {"without a reserve, a newcomer finds the pool full", plain, 0, 0, 100, true, 1, false},
      {"an address over its minimum stops short of the reserve", reserved, 0, 10, 90, true, 1, false},
      {"an address under its minimum takes from the reserve", reserved, 0, 0, 90, true, 1, true},
      {"up to the minimum", reserved, 0, 3, 99, true, 1, true},
      {"past the minimum the reserve is closed to it", reserved, 0, 4, 90, true, 1, false},
      {"a take that would end past the minimum is not a minimum take", reserved, 0, 2, 90, true, 3, false},
      {"the reserve is part of the total, never beyond it", reserved, 0, 0, 100, true, 1, false},
      {"below the reserve the share applies", reserved, 0, 19, 50, true, 1, true},
      {"a share that does not lend refuses an address alone", reserved, 0, 20, 20, false, 1, false},
      {"an address alone borrows past its share, short of the reserve", lending, 0, 60, 60, false, 1, true},
      {"up to the reserve", lending, 0, 89, 89, false, 1, true},
      {"never into the reserve", lending, 0, 90, 90, false, 1, false},
      {"with others holding, the share applies again", lending, 0, 20, 30, true, 1, false},
      {"a newcomer beside a lender takes from the reserve", lending, 0, 0, 90, true, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fits_share(c.share, c.connection, c.address, c.total, c.others_hold, c.amount), c.fits) << c.what;
  }
}

TEST(ClientAccount, ANewAddressFindsTheReserveWhenTheOthersHoldTheirShares) {
  auto ledger = std::make_shared<ClientLedger>(ClientLedger::Shares{
      .files = {.per_connection = 8, .per_address = 4, .total = 12, .minimum = 2, .reserve = 4}});
  std::vector<std::shared_ptr<ClientAccount>> accounts;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    accounts.push_back(ledger->open(address));
    while (accounts.back()->take(Held::Files, 1)) {
    }
  }
  // The first two hold their shares; the third only what the reserve leaves, plus its minimum.
  EXPECT_EQ(accounts[0]->held(Held::Files), 4u);
  EXPECT_EQ(accounts[1]->held(Held::Files), 4u);
  EXPECT_EQ(accounts[2]->held(Held::Files), 2u);
  EXPECT_EQ(ledger->total(Held::Files), 10u);
  auto newcomer = ledger->open("10.0.0.4");
  EXPECT_TRUE(newcomer->take(Held::Files, 2)) << "an address holding nothing finds its minimum";
  EXPECT_FALSE(newcomer->take(Held::Files, 1));
  EXPECT_FALSE(ledger->open("10.0.0.5")->take(Held::Files, 1)) << "the reserve holds only so many newcomers";
}

TEST(ClientAccount, AnAddressAloneBorrowsPastItsShareUntilAnotherTakesAPlace) {
  auto ledger = std::make_shared<ClientLedger>(ClientLedger::Shares{
      .commands = {.per_address = 2, .total = 10, .minimum = 1, .reserve = 2, .lend_when_alone = true}});
  auto lone = ledger->open("10.0.0.1");
  auto second_connection = ledger->open("10.0.0.1");
  EXPECT_TRUE(lone->take(Held::Commands, 5));
  EXPECT_TRUE(second_connection->take(Held::Commands, 3)) << "the address is still alone";
  EXPECT_FALSE(lone->take(Held::Commands, 1)) << "the reserve is never lent";
  lone->give_back(Held::Commands, 2);
  auto other = ledger->open("10.0.0.2");
  EXPECT_TRUE(other->take(Held::Commands, 1));
  EXPECT_EQ(ledger->holders(Held::Commands), 2u);
  EXPECT_FALSE(lone->take(Held::Commands, 1)) << "another holds a place: the share applies again";
  EXPECT_FALSE(other->take(Held::Commands, 2)) << "what the lender holds still counts in the total";
  other->give_back(Held::Commands, 1);
  EXPECT_EQ(ledger->holders(Held::Commands), 1u);
  EXPECT_TRUE(lone->take(Held::Commands, 1)) << "alone again";
  lone.reset();
  second_connection.reset();
  EXPECT_EQ(ledger->holders(Held::Commands), 0u);
  EXPECT_EQ(ledger->total(Held::Commands), 0u);
}

// A freed slot goes to the next client in turn, whatever the length of the queues; each client's
// commands keep their order, and a wait that is given up passes its slot on.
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
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a3", "b2", "a4"}));
  next();
  EXPECT_EQ(turns.free(), 1u);
  EXPECT_EQ(turns.clients_waiting(), 0u);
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

TEST(ClientAccount, TheServersSharesFollowItsDescriptorBudget) {
  const auto shares = resolved_shares(ServerLimits{});
  EXPECT_EQ(shares.files.total, connection_cap());
  EXPECT_EQ(shares.files.per_address, connection_cap() / 4);
  EXPECT_EQ(shares.files.per_connection, 8u);
  EXPECT_EQ(shares.files.reserve, connection_cap() / 8);
  EXPECT_GE(shares.files.minimum, shares.files.per_connection) << "one connection's files always fit";
  // A client may keep ten connections at the advertised streams, and the command queue full when alone.
  EXPECT_GE(shares.handlers.per_address, 10u * kHttp2MaxStreams);
  EXPECT_GE(shares.commands.total - shares.commands.reserve, 10u * kHttp2MaxStreams);
  EXPECT_TRUE(shares.commands.lend_when_alone);
  EXPECT_LT(shares.body_bytes.per_address, shares.body_bytes.total);
  ServerLimits set;
  set.files = {.per_connection = 1, .per_address = 2, .total = 3};
  const auto given = resolved_shares(set);
  EXPECT_EQ(given.files.per_address, 2u);
  EXPECT_EQ(given.files.total, 3u);
}

}  // namespace client_account_test

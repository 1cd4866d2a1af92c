// labels: unit hostwarden
// The one account of what each client holds: a resource is taken only within the connection's,
// the address's and the server's shares; what one address holds never takes another's share; and
// everything taken comes back, by hold or with the connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hostwarden/client_account.hpp"
#include "hostwarden/server.hpp"

namespace client_account_test {

using namespace vardel::hostwarden;

namespace {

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
  // Handlers have no share: counted only (the stream bound reads them).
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

TEST(ClientAccount, TheServersSharesFollowItsDescriptorBudget) {
  const auto shares = resolved_shares(ServerLimits{});
  EXPECT_EQ(shares.files.total, connection_cap());
  EXPECT_EQ(shares.files.per_address, connection_cap() / 4);
  EXPECT_EQ(shares.files.per_connection, 8u);
  EXPECT_LT(shares.body_bytes.per_address, shares.body_bytes.total);
  ServerLimits set;
  set.files = {.per_connection = 1, .per_address = 2, .total = 3};
  const auto given = resolved_shares(set);
  EXPECT_EQ(given.files.per_address, 2u);
  EXPECT_EQ(given.files.total, 3u);
}

}  // namespace client_account_test

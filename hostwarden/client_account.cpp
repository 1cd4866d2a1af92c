/*
 * Counts what client connections hold (files, body bytes, handlers) and refuses what would exceed
 * a share. An amount is counted per connection, per address and in total, and the three sums must
 * move together. The ledger opens an account for a connection; a Hold takes an amount through that
 * account and gives it back on release. Accounts keep the ledger alive, and a Hold keeps its
 * account alive.
 */
#include "hostwarden/client_account.hpp"

#include <utility>

namespace vardel::hostwarden {

namespace {

// Testing the amount first keeps share - amount from wrapping below zero. With a share of 10 and
// an amount of 4, a held 6 still fits and a held 7 does not.
bool fits(std::uint64_t held, std::uint64_t amount, std::uint64_t share) {
  return amount <= share && held <= share - amount;
}

}  // namespace

ClientAccount::ClientAccount(std::shared_ptr<ClientLedger> ledger, std::string address)
    : ledger_(std::move(ledger)), address_(std::move(address)) {
  ++ledger_->address_entry(address_).connections;
}

ClientAccount::~ClientAccount() {
  // Whatever is still counted here goes with the connection (a hold outliving it keeps the account
  // alive, so this is only what was added without a hold).
  auto& entry = ledger_->address_entry(address_);
  for (std::size_t i = 0; i < kHeldKinds; ++i) {
    entry.held[i] -= held_[i];
    ledger_->total_[i] -= held_[i];
  }
  --entry.connections;
  ledger_->forget_if_empty(address_);
}

bool ClientAccount::take(Held what, std::uint64_t amount) {
  const std::size_t i = index(what);
  const Share& share = ledger_->share(what);
  const auto& entry = ledger_->address_entry(address_);
  // All three levels are checked before anything is added, so a refusal leaves every count as it
  // was.
  if (!fits(held_[i], amount, share.per_connection) || !fits(entry.held[i], amount, share.per_address) ||
      !fits(ledger_->total_[i], amount, share.total)) {
    return false;
  }
  add(what, amount);
  return true;
}

void ClientAccount::add(Held what, std::uint64_t amount) {
  const std::size_t i = index(what);
  held_[i] += amount;
  ledger_->address_entry(address_).held[i] += amount;
  ledger_->total_[i] += amount;
}

void ClientAccount::give_back(Held what, std::uint64_t amount) {
  const std::size_t i = index(what);
  // Clamped to this connection's own count, so the unsigned sums cannot wrap and other
  // connections' amounts stay counted.
  if (amount > held_[i]) amount = held_[i];
  if (amount == 0) return;
  held_[i] -= amount;
  ledger_->address_entry(address_).held[i] -= amount;
  ledger_->total_[i] -= amount;
  // Runs after the counts are lowered, so the callback already sees the freed room.
  if ((what == Held::BodyBytes || what == Held::Handlers) && ledger_->released_) ledger_->released_();
}

std::uint64_t ClientAccount::held_by_address(Held what) const { return ledger_->held_by_address(address_, what); }

ClientLedger::ClientLedger(Shares shares) : shares_(shares) {}

std::shared_ptr<ClientAccount> ClientLedger::open(std::string address) {
  return std::make_shared<ClientAccount>(shared_from_this(), std::move(address));
}

const Share& ClientLedger::share(Held what) const noexcept {
  switch (what) {
    case Held::Files:
      return shares_.files;
    case Held::BodyBytes:
      return shares_.body_bytes;
    case Held::Handlers:
    case Held::EndingHandlers:
      break;
  }
  // Both handler kinds are counted but have no entry in shares_.
  return unbounded_;
}

std::uint64_t ClientLedger::held_by_address(const std::string& address, Held what) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second.held[ClientAccount::index(what)];
}

void ClientLedger::forget_if_empty(const std::string& address) {
  auto it = by_address_.find(address);
  // An address stays while a connection is open or an amount is still counted for it.
  if (it == by_address_.end() || it->second.connections > 0) return;
  for (std::uint64_t held : it->second.held) {
    if (held != 0) return;
  }
  by_address_.erase(it);
}

Hold Hold::take(std::shared_ptr<ClientAccount> account, Held what, std::uint64_t amount) {
  if (!account || !account->take(what, amount)) return Hold{};
  return Hold(std::move(account), what, amount);
}

Hold::Hold(Hold&& other) noexcept
    : account_(std::move(other.account_)), what_(other.what_), amount_(std::exchange(other.amount_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    what_ = other.what_;
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

bool Hold::grow(std::uint64_t more) {
  if (!account_ || !account_->take(what_, more)) return false;
  amount_ += more;
  return true;
}

void Hold::release() noexcept {
  if (!account_) return;
  // Emptied before give_back, whose callback may run other code: a second release then returns at
  // once. The local pointer keeps the account alive through the call.
  auto account = std::move(account_);
  account_.reset();
  account->give_back(what_, std::exchange(amount_, 0));
}

}  // namespace vardel::hostwarden

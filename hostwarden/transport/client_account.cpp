#include "hostwarden/transport/client_account.hpp"

#include <algorithm>
#include <utility>

namespace vardel::hostwarden {

namespace {

bool fits(std::uint64_t held, std::uint64_t amount, std::uint64_t share) {
  return amount <= share && held <= share - amount;
}

}  // namespace

bool fits_share(const Share& share, std::uint64_t connection_held, std::uint64_t address_held,
                std::uint64_t total_held, bool others_hold, std::uint64_t amount) {
  if (!fits(connection_held, amount, share.per_connection)) return false;
  // Up to the minimum an address may take the reserve too.
  if (fits(address_held, amount, std::min(share.minimum, share.per_address))) {
    return fits(total_held, amount, share.total);
  }
  if (!fits(total_held, amount, share.total - std::min(share.reserve, share.total))) return false;
  return fits(address_held, amount, share.per_address) || (share.lend_when_alone && !others_hold);
}

ClientAccount::ClientAccount(std::shared_ptr<ClientLedger> ledger, std::string address)
    : ledger_(std::move(ledger)), address_(std::move(address)) {
  ++ledger_->address_entry(address_).connections;
}

ClientAccount::~ClientAccount() {
  // Whatever is still counted here goes with the connection (a hold outliving it keeps the account
  // alive, so this is only what was added without a hold).
  auto& entry = ledger_->address_entry(address_);
  for (std::size_t i = 0; i < kHeldKinds; ++i) ledger_->uncount(entry, i, held_[i]);
  --entry.connections;
  ledger_->forget_if_empty(address_);
}

bool ClientAccount::take(Held what, std::uint64_t amount) {
  const std::size_t i = index(what);
  const Share& share = ledger_->share(what);
  const auto& entry = ledger_->address_entry(address_);
  const bool others_hold = ledger_->holders_[i] > (entry.held[i] > 0 ? 1 : 0);
  if (!fits_share(share, held_[i], entry.held[i], ledger_->total_[i], others_hold, amount)) return false;
  add(what, amount);
  return true;
}

void ClientAccount::add(Held what, std::uint64_t amount) {
  const std::size_t i = index(what);
  held_[i] += amount;
  ledger_->count(ledger_->address_entry(address_), i, amount);
}

void ClientAccount::give_back(Held what, std::uint64_t amount) {
  const std::size_t i = index(what);
  if (amount > held_[i]) amount = held_[i];
  if (amount == 0) return;
  held_[i] -= amount;
  ledger_->uncount(ledger_->address_entry(address_), i, amount);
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
      return shares_.handlers;
    case Held::Commands:
      return shares_.commands;
    case Held::EndingHandlers:
      break;
  }
  return unbounded_;
}

std::uint64_t ClientLedger::held_by_address(const std::string& address, Held what) const {
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second.held[ClientAccount::index(what)];
}

void ClientLedger::count(Address& entry, std::size_t i, std::uint64_t amount) {
  if (amount == 0) return;
  if (entry.held[i] == 0) ++holders_[i];
  entry.held[i] += amount;
  total_[i] += amount;
}

void ClientLedger::uncount(Address& entry, std::size_t i, std::uint64_t amount) {
  if (amount == 0) return;
  entry.held[i] -= amount;
  total_[i] -= amount;
  if (entry.held[i] == 0) --holders_[i];
}

void ClientLedger::forget_if_empty(const std::string& address) {
  auto it = by_address_.find(address);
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
  auto account = std::move(account_);
  account_.reset();
  account->give_back(what_, std::exchange(amount_, 0));
}

}  // namespace vardel::hostwarden

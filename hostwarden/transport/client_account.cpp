/*
 * Decides whether a connection may take more of a counted resource, and keeps the sums per
 * connection, address and server that the decision reads. A request comes in through Hold::take or
 * Hold::grow and reaches ClientAccount::take, where fit_share judges the numbers and, if there is
 * no room, the ledger looks for a hold to end. Holds that can be ended are listed per address
 * under an id; once asked, their amount also counts in `giving` until they are released. Nothing
 * here locks, and callbacks run in the middle of these calls, so the counts must be right before a
 * callback starts.
 */
#include "hostwarden/transport/client_account.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace vardel::hostwarden {

namespace {

bool fits(std::uint64_t held, std::uint64_t amount, std::uint64_t share) {
  // Written without held + amount, which could wrap for a share near kUnbounded; the first test
  // keeps the subtraction from going below zero.
  return amount <= share && held <= share - amount;
}

}  // namespace

Fit fit_share(const Share& share, std::uint64_t connection_held, std::uint64_t address_held, std::uint64_t total_held,
              std::size_t holders, bool others_hold, std::uint64_t amount) {
  if (!fits(connection_held, amount, share.per_connection)) return Fit::PastConnection;
  if (!fits(address_held, amount, share.per_address) && !(share.lend_when_alone && !others_hold)) {
    return Fit::Refused;
  }
  if (fits(total_held, amount, share.total)) return Fit::Fits;
  // Full: the taker may have its fair share, which shrinks as more addresses hold some.
  const std::uint64_t fair = std::max<std::uint64_t>(share.minimum, share.total / std::max<std::size_t>(holders, 1));
  if (!fits(address_held, amount, std::min(fair, share.total))) return Fit::Refused;
  return Fit::MakeRoom;
}

GiveWay oldest_first(std::chrono::steady_clock::time_point since, std::function<void()> go) {
  if (!go) return {};
  // An earlier time gives a smaller key, and the lowest order goes first. Rank 1 also keeps the
  // hold out of make_room_within, which accepts rank 0 only.
  const std::int64_t key = since.time_since_epoch().count();
  return GiveWay{.order = [key] { return std::optional<GiveWayOrder>(GiveWayOrder{1, key}); }, .go = std::move(go)};
}

GiveWay newest_first(std::chrono::steady_clock::time_point since, std::function<void()> go) {
  if (!go) return {};
  // Negated, so that the latest time has the lowest key and is chosen first.
  const std::int64_t key = -since.time_since_epoch().count();
  return GiveWay{.order = [key] { return std::optional<GiveWayOrder>(GiveWayOrder{1, key}); }, .go = std::move(go)};
}

GiveWay body_first_while_coming(std::chrono::steady_clock::time_point since, std::shared_ptr<const bool> coming,
                                std::function<void()> go) {
  if (!go) return {};
  const std::int64_t key = since.time_since_epoch().count();
  return GiveWay{.order =
                     [coming = std::move(coming), key] {
                       // Read each time the order is asked, not once at creation: the same hold
                       // moves from rank 1 to rank 2 when the owner of the flag clears it.
                       const std::uint8_t rank = *coming ? 1 : 2;
                       return std::optional<GiveWayOrder>(GiveWayOrder{rank, key});
                     },
                 .go = std::move(go)};
}

ClientAccount::ClientAccount(std::shared_ptr<ClientLedger> ledger, std::string address)
    : ledger_(std::move(ledger)), address_(std::move(address)) {
  // The connection count keeps the address's entry in the map even while it holds nothing;
  // forget_if_empty erases it only after the last account has gone.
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
  // What holds asked to give way still hold is on its way back: counted free.
  const std::uint64_t address_held = entry.held[i] - entry.giving[i];
  const std::uint64_t total_held = ledger_->total_[i] - ledger_->giving_[i];
  // The taker counts as a holder even before it has anything. If 3 other addresses hold some and
  // it holds none, `holders` is 4 and the fair share is a quarter of the total.
  const std::size_t holders = ledger_->holders_[i] + (entry.held[i] > 0 ? 0 : 1);
  const bool others_hold = ledger_->holders_[i] > (entry.held[i] > 0 ? 1 : 0);
  bool room = false;
  switch (fit_share(share, held_[i], address_held, total_held, holders, others_hold, amount)) {
    case Fit::Fits:
      room = true;
      break;
    case Fit::MakeRoom:
      room = ledger_->make_room(i, address_, address_held + amount);
      break;
    case Fit::Refused:
      break;
    case Fit::PastConnection:
      return false;
  }
  // Past its own share, or finding nobody holding more, an address may still trade one of its own
  // idle holds for the new one: it holds no more for it.
  if (!room && !ledger_->make_room_within(i, address_)) return false;
  // Counted only after room was made: `go` may already have given its hold back by now, so add
  // looks the entry up afresh and builds on the current sums.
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
  // Capped at what this account holds, so the unsigned sums of the account, the address and the
  // total cannot wrap.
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
    case Held::Connections:
      return shares_.connections;
    case Held::EndingHandlers:
      break;
  }
  return unbounded_;
}

std::uint64_t ClientLedger::held_by_address(const std::string& address, Held what) const {
  // Looked up with find, not address_entry, so that asking about an unknown address does not
  // create an entry for it.
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second.held[ClientAccount::index(what)];
}

void ClientLedger::count(Address& entry, std::size_t i, std::uint64_t amount) {
  // A zero amount must stop here: it would count an address that holds nothing as a holder. In
  // uncount the same test matters because the account's destructor passes every kind, including
  // those at zero.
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

bool ClientLedger::make_room(std::size_t i, const std::string& taker, std::uint64_t after) {
  // The addresses holding more than the taker would, the most first (what is already on its way
  // back not counted).
  std::vector<std::pair<std::uint64_t, Address*>> above;
  for (auto& [address, entry] : by_address_) {
    const std::uint64_t held = entry.held[i] - entry.giving[i];
    // Strictly more than the taker would have: a taker going from 2 to 3 can displace an address
    // with 4, but not one with 3. Without this, two equal addresses could keep taking the same
    // place from each other.
    if (held > after && address != taker) above.emplace_back(held, &entry);
  }
  std::ranges::stable_sort(above, std::greater<>{}, &std::pair<std::uint64_t, Address*>::first);
  for (auto& [held, entry] : above) {
    Yielder* first = nullptr;
    std::optional<GiveWayOrder> first_order;
    for (auto& [id, yielder] : entry->yielders[i]) {
      // A hold already asked is in `giving`; choosing it again would count its amount as free
      // twice. `order` runs while this map is being walked, so it must not release the hold it
      // speaks for.
      if (yielder.going || !yielder.way.order) continue;
      auto order = yielder.way.order();
      if (order && (!first_order || *order < *first_order)) {
        first = &yielder;
        first_order = order;
      }
    }
    if (first != nullptr) {
      // Return right after this: the call may erase the yielder, and the remaining pairs in
      // `above` were computed from older counts.
      go(*entry, i, *first);
      return true;
    }
  }
  return false;
}

bool ClientLedger::make_room_within(std::size_t i, const std::string& address) {
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return false;
  Yielder* first = nullptr;
  std::optional<GiveWayOrder> first_order;
  for (auto& [id, yielder] : it->second.yielders[i]) {
    if (yielder.going || !yielder.way.order) continue;
    auto order = yielder.way.order();
    if (order && order->rank == 0 && (!first_order || *order < *first_order)) {
      first = &yielder;
      first_order = order;
    }
  }
  if (first == nullptr) return false;
  go(it->second, i, *first);
  return true;
}

void ClientLedger::go(Address& entry, std::size_t i, Yielder& yielder) {
  // Marked and counted before the callback, because a release inside it goes through discharge,
  // which subtracts from `giving` only when `going` is set. Neither `entry` nor `yielder` is
  // touched after the call.
  yielder.going = true;
  entry.giving[i] += yielder.amount;
  giving_[i] += yielder.amount;
  ++given_way_[i];
  // A copy: what it ends may give the hold back at once, and its entry with it.
  auto go = yielder.way.go;
  if (go) go();
}

std::uint64_t ClientLedger::enlist(const std::string& address, std::size_t i, GiveWay way, std::uint64_t amount) {
  const std::uint64_t id = next_yielder_++;
  address_entry(address).yielders[i].emplace(id, Yielder{.way = std::move(way), .amount = amount});
  return id;
}

void ClientLedger::regrow(const std::string& address, std::size_t i, std::uint64_t id, std::uint64_t amount) {
  auto& yielders = address_entry(address).yielders[i];
  auto it = yielders.find(id);
  if (it == yielders.end()) return;
  if (it->second.going) {
    auto& entry = address_entry(address);
    // A hold that grows on its way out frees its new size: with 10 giving, one going from 4 to 6
    // makes it 12. discharge later subtracts the stored amount, so the two must change together.
    entry.giving[i] = entry.giving[i] - it->second.amount + amount;
    giving_[i] = giving_[i] - it->second.amount + amount;
  }
  it->second.amount = amount;
}

void ClientLedger::discharge(const std::string& address, std::size_t i, std::uint64_t id) {
  auto& entry = address_entry(address);
  auto it = entry.yielders[i].find(id);
  if (it == entry.yielders[i].end()) return;
  if (it->second.going) {
    entry.giving[i] -= it->second.amount;
    giving_[i] -= it->second.amount;
  }
  entry.yielders[i].erase(it);
}

void ClientLedger::forget_if_empty(const std::string& address) {
  auto it = by_address_.find(address);
  if (it == by_address_.end() || it->second.connections > 0) return;
  // Listed yielders need no check: each belongs to a Hold, which keeps its account alive, so none
  // is left once `connections` is zero.
  for (std::uint64_t held : it->second.held) {
    if (held != 0) return;
  }
  by_address_.erase(it);
}

Hold Hold::take(std::shared_ptr<ClientAccount> account, Held what, std::uint64_t amount, GiveWay way) {
  if (!account || !account->take(what, amount)) return Hold{};
  // From here the hold owns the amount, so if listing it below throws, its destructor gives the
  // amount back.
  Hold hold(std::move(account), what, amount);
  if (way.go) hold.give_way_by(std::move(way));
  return hold;
}

Hold::Hold(Hold&& other) noexcept
    : account_(std::move(other.account_)),
      what_(other.what_),
      amount_(std::exchange(other.amount_, 0)),
      yielder_(std::exchange(other.yielder_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    what_ = other.what_;
    amount_ = std::exchange(other.amount_, 0);
    yielder_ = std::exchange(other.yielder_, 0);
  }
  return *this;
}

bool Hold::grow(std::uint64_t more) {
  if (!account_ || !account_->take(what_, more)) return false;
  amount_ += more;
  if (yielder_ != 0) account_->ledger_->regrow(account_->address(), ClientAccount::index(what_), yielder_, amount_);
  return true;
}

void Hold::give_way_by(GiveWay way) {
  if (!account_) return;
  ClientLedger& ledger = *account_->ledger_;
  const std::size_t i = ClientAccount::index(what_);
  if (yielder_ != 0) {
    auto& yielders = ledger.address_entry(account_->address()).yielders[i];
    if (auto it = yielders.find(yielder_); it != yielders.end()) {
      // Only the callbacks are replaced; the id, the amount and `going` stay, so a hold already
      // asked is not asked again through its new way.
      it->second.way = std::move(way);
      return;
    }
  }
  yielder_ = ledger.enlist(account_->address(), i, std::move(way), amount_);
}

void Hold::release() noexcept {
  if (!account_) return;
  // Moved to a local first: a release reached again from a callback finds no account and returns,
  // and the account, with its ledger, lives until the last line here is done.
  auto account = std::move(account_);
  account_.reset();
  // Taken off the list before the amount is given back. In the other order `giving` could exceed
  // `held` while released_ runs, and held minus giving would wrap to a huge number.
  if (yielder_ != 0)
    account->ledger_->discharge(account->address(), ClientAccount::index(what_), std::exchange(yielder_, 0));
  account->give_back(what_, std::exchange(amount_, 0));
}

}  // namespace vardel::hostwarden

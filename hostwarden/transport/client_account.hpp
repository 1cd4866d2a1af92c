#pragma once

// What each client makes the server hold, in one account per connection that adds up per address
// and over the whole server: the files its answers hold open, the request-body bytes buffered for
// it (queued in front of a handler and taken by handlers that collect a whole body), the handlers
// running for it and, among those, the handlers of streams it reset that are still ending, and its
// places in the command queue (running or waiting). A resource with a share is taken only when the
// connection, its address and the server all stay within theirs; past it the request is refused
// and the other clients keep what is left. A part of the total is kept for addresses that hold
// little, so that however the others have shared the rest out, a newcomer still gets in. Bounds
// were once added per connection, per stream and globally, one attack at a time, and a client then
// found the resource that was counted nowhere or counted twice: here everything reads from one book.
// Sans-I/O and loop-thread only, like BodyProgress: the connections tell it what they take and give
// back, and tests drive it without sockets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace vardel::hostwarden {

enum class Held : std::uint8_t {
  Files,           // answers holding a file open
  BodyBytes,       // request-body bytes buffered: queued for a handler, or taken by one that keeps them
  Handlers,        // handlers running
  EndingHandlers,  // handlers of streams the client reset (or the server cut off) still ending
  Commands,        // places in the command queue: commands running or waiting for a slot
};
inline constexpr std::size_t kHeldKinds = 5;

inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// How much of one resource a connection, an address and the whole server may hold.
struct Share {
  std::uint64_t per_connection = kUnbounded;
  std::uint64_t per_address = kUnbounded;
  std::uint64_t total = kUnbounded;
  // The last `reserve` of the total goes only to addresses that hold at most `minimum` with it:
  // however many addresses fill their shares, one that holds (almost) nothing still finds some.
  std::uint64_t minimum = 0;
  std::uint64_t reserve = 0;
  // An address that is the only one holding any of the resource may go past its share (never into
  // the reserve): a queue with one client in it serves that client whole, and the share applies
  // again as soon as someone else takes a place.
  bool lend_when_alone = false;
};

// Whether `amount` more fits a share, given what the connection, its address and the server hold
// and whether any other address holds some of it.
bool fits_share(const Share& share, std::uint64_t connection_held, std::uint64_t address_held,
                std::uint64_t total_held, bool others_hold, std::uint64_t amount);

using HeldCounts = std::array<std::uint64_t, kHeldKinds>;

class ClientLedger;

// One connection's account. Shared by what the connection's requests hold (a Hold keeps it alive),
// so a hold may be given back after the connection has gone.
class ClientAccount {
 public:
  ClientAccount(std::shared_ptr<ClientLedger> ledger, std::string address);
  ~ClientAccount();
  ClientAccount(const ClientAccount&) = delete;
  ClientAccount& operator=(const ClientAccount&) = delete;

  // Takes `amount` when the connection, its address and the server stay within their shares of
  // that resource; false (and nothing taken) otherwise.
  bool take(Held what, std::uint64_t amount);
  // Counts without a share: what another bound already limits (queued body bytes, which the flow
  // control windows bound) still counts against the shares of what is taken after it.
  void add(Held what, std::uint64_t amount);
  void give_back(Held what, std::uint64_t amount);

  std::uint64_t held(Held what) const noexcept { return held_[index(what)]; }
  std::uint64_t held_by_address(Held what) const;
  const std::string& address() const noexcept { return address_; }
  const ClientLedger& ledger() const noexcept { return *ledger_; }

  static constexpr std::size_t index(Held what) noexcept { return static_cast<std::size_t>(what); }

 private:
  std::shared_ptr<ClientLedger> ledger_;
  std::string address_;
  HeldCounts held_{};
};

// The book of every account: the shares, and what each address and the whole server hold.
class ClientLedger : public std::enable_shared_from_this<ClientLedger> {
 public:
  struct Shares {
    Share files;
    Share body_bytes;
    Share handlers;
    Share commands;
  };

  explicit ClientLedger(Shares shares);

  // An account for a new connection from `address`.
  std::shared_ptr<ClientAccount> open(std::string address);

  const Share& share(Held what) const noexcept;
  std::uint64_t total(Held what) const noexcept { return total_[ClientAccount::index(what)]; }
  std::uint64_t held_by_address(const std::string& address, Held what) const;
  // Addresses that hold some of `what`.
  std::size_t holders(Held what) const noexcept { return holders_[ClientAccount::index(what)]; }
  // Addresses that hold anything or have a connection (tests: nothing is left behind).
  std::size_t addresses() const noexcept { return by_address_.size(); }

  // Called when body bytes or a handler are given back: what they held in memory may be free now
  // (the server checks soon whether to give free heap back to the system).
  void on_release(std::function<void()> released) { released_ = std::move(released); }

 private:
  friend class ClientAccount;
  struct Address {
    HeldCounts held{};
    std::size_t connections = 0;
  };
  Address& address_entry(const std::string& address) { return by_address_[address]; }
  void count(Address& entry, std::size_t i, std::uint64_t amount);
  void uncount(Address& entry, std::size_t i, std::uint64_t amount);
  void forget_if_empty(const std::string& address);

  Shares shares_;
  Share unbounded_;
  HeldCounts total_{};
  std::array<std::size_t, kHeldKinds> holders_{};
  std::map<std::string, Address, std::less<>> by_address_;
  std::function<void()> released_;
};

// Something taken from an account, given back when the hold goes (or grows as more is taken).
class Hold {
 public:
  Hold() = default;
  // Takes `amount` of `what` from the account; an empty hold (false) when past a share.
  static Hold take(std::shared_ptr<ClientAccount> account, Held what, std::uint64_t amount);
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  // Takes `more` into this hold; false (and nothing more taken) when past a share.
  bool grow(std::uint64_t more);
  void release() noexcept;
  explicit operator bool() const noexcept { return account_ != nullptr; }
  std::uint64_t amount() const noexcept { return amount_; }

 private:
  Hold(std::shared_ptr<ClientAccount> account, Held what, std::uint64_t amount)
      : account_(std::move(account)), what_(what), amount_(amount) {}
  std::shared_ptr<ClientAccount> account_;
  Held what_ = Held::Files;
  std::uint64_t amount_ = 0;
};

}  // namespace vardel::hostwarden

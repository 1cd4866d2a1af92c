#pragma once

// What each client makes the server hold, in one account per connection that adds up per address
// and over the whole server: its connections, the files its answers hold open, the request-body
// bytes buffered for it (queued in front of a handler and taken by handlers that collect a whole
// body), the handlers running for it and, among those, the handlers of streams it reset that are
// still ending, and its places in the command queue (running or waiting). Bounds were once added
// per connection, per stream and globally, one attack at a time, and a client then found the
// resource that was counted nowhere or counted twice: here everything reads from one book.
//
// A take (ClientAccount::take, Hold::take, Hold::grow) is refused past the connection's share and
// past the address's (`per_address`; an address alone may borrow past it where the share lends).
// While the total has room, that is all. When it is full, the address holding the most gives way
// to the newcomer: a fixed reserve held only against as many addresses as it was sized for.
//  - The taker may hold at most its fair share, max(minimum, total / addresses holding some,
//    itself counted): the more addresses hold some, the less each may keep once it is contended.
//  - The address holding the most that holds strictly more than the taker would after its take
//    (what is already on its way back not counted) asks ONE of its holds to give way: the one
//    whose GiveWay order is lowest (for a connection its oldest idle one, else its oldest busy
//    one; for an answer its oldest; for a body the one coming longest, else its oldest whole one;
//    for a command place its newest request). An address holding
//    no more than the taker never loses anything to it, and when none holds more, or none of
//    theirs can give way, the take is refused.
//  - The take is granted at once, over the total by what is being given back: the hold that gives
//    way comes back within a loop turn or two (its socket closed, its stream reset), and until it
//    does it counts as free, so the overshoot is bounded by the holds on their way out, never
//    grows, and the newcomer is answered without waiting. A hold that cannot give way now (a
//    connection already closing) says so and is passed over.
//  - An address past its own share (`per_address`, or its fair share of a full total), or finding
//    nobody holding more, may still trade one of its own holds of rank 0 (an idle connection:
//    nothing in progress is lost) for the new one: it holds no more for it.
// Whoever takes a hold says how it gives way (GiveWay: close this connection, reset this stream;
// a request is ended by its stream's reset, or over HTTP/1.1 its connection's close); a hold
// without one is never chosen.
// Sans-I/O and loop-thread only, like BodyProgress: the connections tell it what they take and give
// back, and tests drive it without sockets.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vardel::hostwarden {

enum class Held : std::uint8_t {
  Files,           // answers holding a file open
  BodyBytes,       // request-body bytes buffered: queued for a handler, or taken by one that keeps them
  Handlers,        // handlers running
  EndingHandlers,  // handlers of streams the client reset (or the server cut off) still ending
  Commands,        // places in the command queue: commands running or waiting for a slot
  Connections,     // open connections (one an account)
};
inline constexpr std::size_t kHeldKinds = 6;

inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// How much of one resource a connection, an address and the whole server may hold.
struct Share {
  std::uint64_t per_connection = kUnbounded;
  std::uint64_t per_address = kUnbounded;
  std::uint64_t total = kUnbounded;
  // What an address may always hold when the total is full (others holding more give way to it):
  // a browser's page loads whatever the others hold.
  std::uint64_t minimum = 0;
  // An address that is the only one holding any of the resource may go past its share: a queue
  // with one client in it serves that client whole, and the share applies again as soon as
  // someone else takes a place (and the lender, holding the most, gives way to it when full).
  bool lend_when_alone = false;
};

// What a take may do, given what the connection, its address and the server hold (`total_held`
// without what is on its way back), how many addresses hold some with the taker counted, and
// whether any other address holds some.
enum class Fit : std::uint8_t {
  Fits,      // within every share
  MakeRoom,  // the total is full: granted if an address holding more gives way
  Refused,   // past the address's share, or past its fair share of a full total
  // Past the connection's own share: refused outright, for no other connection's hold of its
  // address can make room on this one.
  PastConnection,
};
Fit fit_share(const Share& share, std::uint64_t connection_held, std::uint64_t address_held, std::uint64_t total_held,
              std::size_t holders, bool others_hold, std::uint64_t amount);

// Which of an address's holds gives way first: the lowest rank, then the lowest key. Rank 0 is a
// hold with nothing in progress (an idle connection), which gives way to its own address too.
struct GiveWayOrder {
  std::uint8_t rank = 0;
  std::int64_t key = 0;
  friend auto operator<=>(const GiveWayOrder&, const GiveWayOrder&) = default;
};

// How a hold gives way. `order` is asked when one of its address's holds must go (nullopt: it
// cannot now); `go` ends what holds it (closes the connection, resets the stream, refuses the
// request), and the hold is given back when that has ended, as any other.
struct GiveWay {
  std::function<std::optional<GiveWayOrder>()> order;
  std::function<void()> go;
};

// The usual orders: the oldest hold first (an answer, a handler), or the newest (a request waiting
// in a queue, the one that has waited least). `go` empty: a hold that never gives way.
GiveWay oldest_first(std::chrono::steady_clock::time_point since, std::function<void()> go);
GiveWay newest_first(std::chrono::steady_clock::time_point since, std::function<void()> go);
// A request body's bytes, collected by its handler: while they still come (`*coming`), the body
// coming longest gives way first; once whole, the body still holds them while its handler works
// or waits (for a command place, a turn), and gives way after the bodies still coming, the oldest
// first. (A whole body that never gave way let bodies waiting in the command queue hold the total
// for as long as they waited.)
GiveWay body_first_while_coming(std::chrono::steady_clock::time_point since, std::shared_ptr<const bool> coming,
                                std::function<void()> go);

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

  // Takes `amount` when the connection and its address stay within their shares of that resource
  // and the total has room or an address holding more gives way (see above); false (and nothing
  // taken) otherwise.
  bool take(Held what, std::uint64_t amount);
  // Counts without a share: what another bound already limits (the handlers of reset streams still
  // ending, which the handlers they were counted as bound) still counts against what is taken after it.
  void add(Held what, std::uint64_t amount);
  void give_back(Held what, std::uint64_t amount);

  std::uint64_t held(Held what) const noexcept { return held_[index(what)]; }
  std::uint64_t held_by_address(Held what) const;
  const std::string& address() const noexcept { return address_; }
  const ClientLedger& ledger() const noexcept { return *ledger_; }

  static constexpr std::size_t index(Held what) noexcept { return static_cast<std::size_t>(what); }

 private:
  friend class Hold;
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
    Share connections;
  };

  explicit ClientLedger(Shares shares);

  // An account for a new connection from `address`.
  std::shared_ptr<ClientAccount> open(std::string address);

  const Share& share(Held what) const noexcept;
  std::uint64_t total(Held what) const noexcept { return total_[ClientAccount::index(what)]; }
  std::uint64_t held_by_address(const std::string& address, Held what) const;
  // Addresses that hold some of `what`.
  std::size_t holders(Held what) const noexcept { return holders_[ClientAccount::index(what)]; }
  // What holds that were asked to give way still hold (counted free for a take until they go).
  std::uint64_t giving_way(Held what) const noexcept { return giving_[ClientAccount::index(what)]; }
  // Holds asked to give way so far (tests, and the server's log of who gave way).
  std::uint64_t given_way(Held what) const noexcept { return given_way_[ClientAccount::index(what)]; }
  // Addresses that hold anything or have a connection (tests: nothing is left behind).
  std::size_t addresses() const noexcept { return by_address_.size(); }

  // Called when body bytes or a handler are given back: what they held in memory may be free now
  // (the server checks soon whether to give free heap back to the system).
  void on_release(std::function<void()> released) { released_ = std::move(released); }

 private:
  friend class ClientAccount;
  friend class Hold;
  struct Yielder {
    GiveWay way;
    std::uint64_t amount = 0;
    bool going = false;  // asked to give way: its amount counts as free
  };
  struct Address {
    HeldCounts held{};
    HeldCounts giving{};  // of `held`, what was asked to give way
    std::size_t connections = 0;
    std::array<std::map<std::uint64_t, Yielder>, kHeldKinds> yielders;
  };
  Address& address_entry(const std::string& address) { return by_address_[address]; }
  void count(Address& entry, std::size_t i, std::uint64_t amount);
  void uncount(Address& entry, std::size_t i, std::uint64_t amount);
  void forget_if_empty(const std::string& address);
  // Asks one hold of the address holding the most (more than `after`, not `taker`) to give way.
  bool make_room(std::size_t i, const std::string& taker, std::uint64_t after);
  // Asks the address's first hold of rank 0 to give way.
  bool make_room_within(std::size_t i, const std::string& address);
  void go(Address& entry, std::size_t i, Yielder& yielder);
  std::uint64_t enlist(const std::string& address, std::size_t i, GiveWay way, std::uint64_t amount);
  void regrow(const std::string& address, std::size_t i, std::uint64_t id, std::uint64_t amount);
  void discharge(const std::string& address, std::size_t i, std::uint64_t id);

  Shares shares_;
  Share unbounded_;
  HeldCounts total_{};
  HeldCounts giving_{};
  HeldCounts given_way_{};
  std::uint64_t next_yielder_ = 1;
  std::array<std::size_t, kHeldKinds> holders_{};
  std::map<std::string, Address, std::less<>> by_address_;
  std::function<void()> released_;
};

// Something taken from an account, given back when the hold goes (or grows as more is taken).
class Hold {
 public:
  Hold() = default;
  // Takes `amount` of `what` from the account; an empty hold (false) when past a share. With `way`,
  // the hold may be asked to give way to a newcomer of another address.
  static Hold take(std::shared_ptr<ClientAccount> account, Held what, std::uint64_t amount, GiveWay way = {});
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  // Takes `more` into this hold; false (and nothing more taken) when past a share.
  bool grow(std::uint64_t more);
  // How this hold gives way (replaces what was said before).
  void give_way_by(GiveWay way);
  void release() noexcept;
  explicit operator bool() const noexcept { return account_ != nullptr; }
  std::uint64_t amount() const noexcept { return amount_; }

 private:
  Hold(std::shared_ptr<ClientAccount> account, Held what, std::uint64_t amount)
      : account_(std::move(account)), what_(what), amount_(amount) {}
  std::shared_ptr<ClientAccount> account_;
  Held what_ = Held::Files;
  std::uint64_t amount_ = 0;
  std::uint64_t yielder_ = 0;  // its entry among the holds that may give way (0: none)
};

}  // namespace vardel::hostwarden

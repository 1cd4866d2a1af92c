#pragma once

// The commands that requests and stream workers start (systemctl, docker, findmnt) run a few at a
// time; the others wait. A plain queue served in arrival order let one client with hundreds of
// requests in it make every other client wait behind all of them, and a round of the waiting
// clients still made a newcomer wait a slot for every client ahead of it (16 clients restarting
// one-second units: 4 s for a listing). So a freed slot goes to the waiting client that had the
// fewest turns lately: a newcomer takes the next slots that free, clients that keep asking share
// the slots evenly, and each client's own commands of a lane keep their order. Listings (quick,
// and shared by those waiting for the same one) go before changes, and changes leave them a slot,
// so a listing never waits behind the restarts of every client. How many places a client may hold
// in the queue at all is its share in its account (Held::Commands, ServerLimits::commands).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "errors/io_error.hpp"
#include "hostwarden/transport/client_account.hpp"

namespace vardel::hostwarden {

struct Request;

class CommandTurns {
  struct State;

 public:
  // A command that only reads (quick), or one that changes something (a restart: it may take
  // seconds).
  enum class Lane : std::uint8_t { Listing, Change };

  // Clients whose recent turns are remembered, and how fast a turn is forgotten.
  static constexpr std::size_t kRememberedClients = 1024;
  static constexpr std::chrono::seconds kTurnHalfLife{30};

  // A running slot; given back when it goes.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }
    void release() noexcept;

   private:
    friend class CommandTurns;
    Turn(std::shared_ptr<State> state, Lane lane) : state_(std::move(state)), lane_(lane) {}
    std::shared_ptr<State> state_;
    Lane lane_ = Lane::Change;
  };

  explicit CommandTurns(std::size_t slots);

  // Waits for a slot of `lane` in the turn of `client`. A cancelled wait leaves the queue (and
  // passes on a slot given to it in that moment); it throws operation_aborted like every Asio wait.
  boost::asio::awaitable<Turn> take(std::string client, Lane lane = Lane::Change);

  std::size_t free() const noexcept;
  std::size_t waiting() const noexcept;
  // Clients with commands waiting.
  std::size_t clients_waiting() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

// Commands that only read (a listing, a mount's usage) asked for by many requests at once: a
// request that finds the same command still waiting for its slot waits with it, and every request
// waiting on that run gets its output. A run that has started takes nobody more, so each answer
// still comes from a run that began after its request (nothing is kept between runs). A flood of
// identical requests thus starts a few children instead of hundreds, and holds few places in the
// slots' round, so a newcomer's command is reached sooner. A run that everyone waiting on it gave
// up leaves the line, or is ended with its child.
class SharedRuns {
 public:
  using Output = std::expected<std::string, utils::IoError>;
  using Run = std::function<boost::asio::awaitable<Output>()>;

  explicit SharedRuns(CommandTurns& turns) : turns_(turns) {}

  // The output of `run` (the same for the same `key`), started in a slot in the turn of `client`,
  // or of a run of `key` already waiting for one. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Output> run(std::string key, std::string client, Run run);

  // Runs waiting for a slot (tests).
  std::size_t waiting() const noexcept { return waiting_.size(); }

  struct Group;

 private:
  CommandTurns& turns_;
  std::map<std::string, std::shared_ptr<Group>, std::less<>> waiting_;  // by key: not started yet
};

// A request's place in the command queue, counted in its client's account from before it waits
// until its command has ended. Empty (the server's own place) for the stream workers, which run on
// behalf of every subscriber, and for requests made outside a server.
class CommandClaim {
 public:
  CommandClaim() = default;
  // The request's place; none when its client is past its share (answer 503 then).
  static std::optional<CommandClaim> take(const Request& request);
  // Whose turn the command waits for.
  const std::string& client() const noexcept { return client_; }

 private:
  CommandClaim(Hold held, std::string client) : held_(std::move(held)), client_(std::move(client)) {}
  Hold held_;
  std::string client_;
};

}  // namespace vardel::hostwarden

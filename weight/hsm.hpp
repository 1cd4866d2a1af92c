#pragma once

// A small table-driven hierarchical state machine for the weighing machines.
//
// A machine is described by a Chart:
//
//   struct Chart {
//     enum class State : std::uint8_t {...};
//     enum class Superstate : std::uint8_t {...};
//     enum class Event : std::uint8_t {...};
//     struct Storage {...};                                  // the machine's shared data
//     static constexpr std::array<HsmRow<Chart>, N> kRows{...};
//     static std::optional<Superstate> parent(HsmNode<Chart>);  // superstate of a state/superstate
//     static std::string_view name(State); name(Superstate); name(Event);
//     static void on_dispatch(Event, HsmNode<Chart>);         // hook: every state asked
//     static void on_transition(State from, State to);       // hook: every transition taken
//   };
//
// handle(event) asks the current state for a row (state, event); without one, its superstate, and so
// on upwards. The first row found runs its action on the storage and moves to its target, if it has
// one (a row whose target is its own state is a transition too, hooks included). An event nobody
// handles is ignored.
// No state has entry or exit actions. Pure code: no I/O besides what the hooks do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace vardel::weight {

template <class Chart>
using HsmNode = std::variant<typename Chart::State, typename Chart::Superstate>;

template <class Chart>
struct HsmRow {
  HsmNode<Chart> from;
  typename Chart::Event event;
  // The next state (a row naming its own state is a transition too, hooks included); nothing: the
  // event is handled where the machine is, without a transition.
  std::optional<typename Chart::State> to;
  void (*action)(typename Chart::Storage&) = nullptr;
};

// "State(Hold)" or "Superstate(Any)": how dispatch hooks name the node asked.
template <class Chart>
std::string hsm_node_name(const HsmNode<Chart>& node) {
  if (const auto* state = std::get_if<typename Chart::State>(&node)) {
    return fmt::format("State({})", Chart::name(*state));
  }
  return fmt::format("Superstate({})", Chart::name(std::get<typename Chart::Superstate>(node)));
}

template <class Chart>
class Hsm {
 public:
  using State = typename Chart::State;
  using Superstate = typename Chart::Superstate;
  using Event = typename Chart::Event;
  using Storage = typename Chart::Storage;
  using Node = HsmNode<Chart>;

  explicit Hsm(State initial, Storage storage = {}) : state_(initial), storage_(std::move(storage)) {}

  State state() const noexcept { return state_; }
  const Storage& storage() const noexcept { return storage_; }
  Storage& storage() noexcept { return storage_; }

  // True when some state or superstate handled the event.
  bool handle(Event event) {
    std::optional<Node> node = Node(state_);
    while (node) {
      Chart::on_dispatch(event, *node);
      for (const auto& row : Chart::kRows) {
        if (row.event == event && row.from == *node) {
          if (row.action != nullptr) row.action(storage_);
          if (row.to) {
            const State from = state_;
            state_ = *row.to;
            Chart::on_transition(from, state_);
          }
          return true;
        }
      }
      node = Chart::parent(*node);
    }
    return false;
  }

 private:
  State state_;
  Storage storage_;
};

}  // namespace vardel::weight

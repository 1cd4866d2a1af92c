#pragma once

// A small table-driven hierarchical state machine for the weighing machines.
//
// A machine is described by a Spec:
//
//   struct Spec {
//     enum class State : std::uint8_t {...};
//     enum class Superstate : std::uint8_t {...};
//     enum class Event : std::uint8_t {...};
//     struct Storage {...};                                  // the machine's shared data
//     static constexpr std::array<HsmRow<Spec>, N> kRows{...};
//     static std::optional<Superstate> parent(HsmNode<Spec>);  // superstate of a state/superstate
//     static std::string_view name(State); name(Superstate); name(Event);
//     static void on_dispatch(Event, HsmNode<Spec>);         // hook: every state asked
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

template <class Spec>
using HsmNode = std::variant<typename Spec::State, typename Spec::Superstate>;

template <class Spec>
struct HsmRow {
  HsmNode<Spec> from;
  typename Spec::Event event;
  // The next state (a row naming its own state is a transition too, hooks included); nothing: the
  // event is handled where the machine is, without a transition.
  std::optional<typename Spec::State> to;
  void (*action)(typename Spec::Storage&) = nullptr;
};

// "State(Hold)" or "Superstate(Any)": how dispatch hooks name the node asked.
template <class Spec>
std::string hsm_node_name(const HsmNode<Spec>& node) {
  if (const auto* state = std::get_if<typename Spec::State>(&node)) {
    return fmt::format("State({})", Spec::name(*state));
  }
  return fmt::format("Superstate({})", Spec::name(std::get<typename Spec::Superstate>(node)));
}

template <class Spec>
class Hsm {
 public:
  using State = typename Spec::State;
  using Superstate = typename Spec::Superstate;
  using Event = typename Spec::Event;
  using Storage = typename Spec::Storage;
  using Node = HsmNode<Spec>;

  explicit Hsm(State initial, Storage storage = {}) : state_(initial), storage_(std::move(storage)) {}

  State state() const noexcept { return state_; }
  const Storage& storage() const noexcept { return storage_; }
  Storage& storage() noexcept { return storage_; }

  // True when some state or superstate handled the event.
  bool handle(Event event) {
    std::optional<Node> node = Node(state_);
    while (node) {
      Spec::on_dispatch(event, *node);
      for (const auto& row : Spec::kRows) {
        if (row.event == event && row.from == *node) {
          if (row.action != nullptr) row.action(storage_);
          if (row.to) {
            const State from = state_;
            state_ = *row.to;
            Spec::on_transition(from, state_);
          }
          return true;
        }
      }
      node = Spec::parent(*node);
    }
    return false;
  }

 private:
  State state_;
  Storage storage_;
};

}  // namespace vardel::weight

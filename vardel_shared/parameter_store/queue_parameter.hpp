#pragma once

// QueueParameter<T>: the name of a Redis list that other clients fill as a queue; the store takes
// one entry at a time from its right end (ParameterStore::rpop). Entries are plain text, never
// JSON-decoded. Queues are not parameters and not in the catalogue.

#include <string>
#include <string_view>

namespace vardel::parameter_store {

template <class T>
class QueueParameter {
 public:
  using value_type = T;
  constexpr explicit QueueParameter(std::string_view name) noexcept : name_(name) {}
  constexpr std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
};

namespace queues {
inline constexpr QueueParameter<std::string> TOLVAN_COMMAND_QUEUE{"TOLVAN_COMMAND_QUEUE"};
inline constexpr QueueParameter<std::string> FIELDS_UPDATED{"FIELDS_UPDATED"};
inline constexpr QueueParameter<std::string> FIELDS_DELETED{"FIELDS_DELETED"};
}  // namespace queues

}  // namespace vardel::parameter_store

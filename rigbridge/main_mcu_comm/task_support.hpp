#pragma once

// Small pieces that the MCU tasks share: how a store failure or a closed route becomes the task's
// result, and the shape of the command-flag tasks.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "parameter_store/parameter.hpp"
#include "parameter_store/store_error.hpp"
#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"

namespace vardel::rigbridge::main_mcu_comm {

// A store failure as the task's end.
std::unexpected<async::Error> failed(parameter_store::ParameterStoreError error);

// A route or a watch closes only when its sender is gone, i.e. when the task set itself is going.
std::unexpected<async::Error> route_closed();
std::unexpected<async::Error> watch_closed(async::RecvError error);

// A setting written outside the system may be absent, or hold text that does not decode: either way
// it has no usable value, and the task goes on without it. The warning about that is said once when a
// run of such reads begins or its reason changes (absent, another decoding failure), not at every
// read; a usable value ends the run.
class UnusableSetting {
 public:
  static bool unusable(const parameter_store::ParameterStoreError& error) noexcept {
    return error.kind() == parameter_store::ParameterStoreError::Kind::NoneValue ||
           error.kind() == parameter_store::ParameterStoreError::Kind::JsonError;
  }
  // True when this unusable read is to be said now.
  bool say(const parameter_store::ParameterStoreError& error) {
    std::string reason = error.display();
    if (said_ == reason) return false;
    said_ = std::move(reason);
    return true;
  }
  void usable() noexcept { said_.reset(); }

 private:
  std::optional<std::string> said_;
};

// A Live bool used as a one-shot command: written false first (a request left from before the
// start is dropped), then every true value delivered logs `warning` at WARN, sends `command` on
// channel 7 once and is written back to false. A failed write ends the task.
asio::awaitable<TaskResult> serve_command_flag(TaskContext context, parameter_store::Parameter<bool> flag,
                                               std::string_view warning, Message command);

}  // namespace vardel::rigbridge::main_mcu_comm

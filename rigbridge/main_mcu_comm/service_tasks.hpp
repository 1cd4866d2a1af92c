#pragma once

// The nine members of the MCU task set that serve the MCU itself: its identity, operator commands,
// the health of the link, its test mode, and its log and diagnostic output. Everything they send
// goes on channel 7. Each ends only with an error (a parameter-store failure, or its route or
// watch closing); the frame checks their disable switches and registers their routes.

#include <boost/asio/awaitable.hpp>

#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"

namespace vardel::rigbridge::main_mcu_comm {

// Sends UniqueChipFind once; writes MCU_UNIQUE_ID ("01_23_..._EF") for every UniqueChipId.
asio::awaitable<TaskResult> mcu_find(TaskContext context, Route route);

// Sends ConfigEvent FindVersion once; writes CONTROLLER_VERSION and EXPANSION_VERSION in one
// multi-key write for every HardwareVersion.
asio::awaitable<TaskResult> mcu_get_hardware_version(TaskContext context, Route route);

// Command flags: write the flag false, watch it, and for every true value send the command once
// and write the flag false again.
asio::awaitable<TaskResult> mcu_reset(TaskContext context);          // MCU_RESET: UniqueChipReset
asio::awaitable<TaskResult> mcu_debug_trigger(TaskContext context);  // MCU_DEBUG_TRIGGER: ConfigEvent DebugTrigger

// MCU_DEBUG_TRACE_SNAPSHOT requests a snapshot; the MCU's snapshot, timestamp and event messages
// become log lines.
asio::awaitable<TaskResult> mcu_debug_tracing(TaskContext context, Route route);

// Bumps the controller's heartbeat counter every period and writes MCU_HEARTBEAT_OK when the
// link's health changes.
asio::awaitable<TaskResult> mcu_heartbeat(TaskContext context);

// MCU_TEST_MODE_ACTIVE: true on the MCU's test-mode messages, false a timeout after the last one.
asio::awaitable<TaskResult> detect_mcu_test_mode(TaskContext context, Route route);

// Reassembles the MCU's log lines from LogFragment messages and logs them.
asio::awaitable<TaskResult> mcu_logs(TaskContext context, Route route);

// Collects the MCU's DiagnosticStats histograms and logs each complete one.
asio::awaitable<TaskResult> mcu_diagnostic_stats(TaskContext context, Route route);

}  // namespace vardel::rigbridge::main_mcu_comm

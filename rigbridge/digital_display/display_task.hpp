#pragma once

// run_display: the MCU task that shows the cart weight on the digital display. It follows
// WEIGHT_EMA (less MASTER_TEMPORARY_TARE_POINT, in MASTER_SELECTED_UNIT at MASTER_STEP_RESOLUTION,
// with the density of ACTIVE_CROP) and every tick sends the last shown value in the form of
// DIGITAL_DISPLAY_TYPE (display.hpp). Only a new weight recomputes the shown value.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"
#include "domain/enums.hpp"

namespace vardel::rigbridge::digital_display {

inline constexpr std::chrono::milliseconds kDisplayPeriod{500};

// The task with its tick period (tests shorten it).
boost::asio::awaitable<main_mcu_comm::TaskResult> run_display_every(main_mcu_comm::TaskContext context,
                                                                    std::chrono::steady_clock::duration period);
// The frames of one showing, queued in one step (no other task's frame comes between them).
void send_dorrow_frames(const main_mcu_comm::McuCommSender& sender, float shown, utils::DisplayUnit unit);
void send_kelvane_frame(const main_mcu_comm::McuCommSender& sender, float shown, utils::DisplayUnit unit,
                        std::uint8_t display_type);

// The roster's member.
boost::asio::awaitable<main_mcu_comm::TaskResult> run_display(main_mcu_comm::TaskContext context);

}  // namespace vardel::rigbridge::digital_display

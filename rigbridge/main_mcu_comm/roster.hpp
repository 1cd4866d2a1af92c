#pragma once

// The members of the MCU task set, in join order (roster.cpp holds the table).

#include <cstddef>
#include <span>

#include "rigbridge/main_mcu_comm/main_mcu_comm.hpp"

namespace vardel::rigbridge::main_mcu_comm {

inline constexpr std::size_t kRosterSize = 55;

// The 55 members: 51 tasks, the dynamic-task runner and three placeholders.
std::span<const Member> roster() noexcept;

}  // namespace vardel::rigbridge::main_mcu_comm

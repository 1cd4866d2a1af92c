#pragma once

// eventrelay as a program: the shell's start-up with its Redis step, the three parameters read once
// and the joined group around the relay.

#include <string>
#include <string_view>

namespace vardel::eventrelay {

inline constexpr std::string_view kProgramTarget = "eventrelay";
inline constexpr std::string_view kFarmManagementUrl = "http://localhost:7650";

// CLOUD_API_URL as the cloud client's base: "https://" in front unless it begins with "http://" or
// "https://" (exactly, case included).
std::string cloud_base_url(std::string_view value);

// The whole program; returns the exit status.
int run_program();

}  // namespace vardel::eventrelay

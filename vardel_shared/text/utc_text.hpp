#pragma once

// The system's one form of a UTC instant as text, as the location packets and the logs show it:
//
//   2026-03-01 09:05:07 UTC            no fraction when the nanoseconds are zero
//   2026-03-01 09:05:07.250 UTC        3 digits when they are whole milliseconds
//   2026-03-01 09:05:07.250001 UTC     6 digits when they are whole microseconds
//   2026-03-01 09:05:07.250000001 UTC  9 digits otherwise

#include <chrono>
#include <string>

namespace vardel::utils {

using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;
// A date and time without zone, to the nanosecond (years 1678 to 2261).
using NaiveDateTime = std::chrono::local_time<std::chrono::nanoseconds>;

std::string utc_text(UtcInstant time);

// A date-time without zone (as the decoders keep RFC 3339 dates) taken as UTC.
inline std::string utc_text(NaiveDateTime time) { return utc_text(UtcInstant(time.time_since_epoch())); }

}  // namespace vardel::utils

#include "text/utc_text.hpp"

#include <date/date.h>

namespace vardel::utils {

std::string utc_text(UtcInstant time) {
  using namespace std::chrono;
  const auto nanos = (time - floor<seconds>(time)).count();
  // The shortest of 0, 3, 6 or 9 fraction digits that shows the instant exactly.
  if (nanos == 0) return date::format("%F %T UTC", floor<seconds>(time));
  if (nanos % 1'000'000 == 0) return date::format("%F %T UTC", floor<milliseconds>(time));
  if (nanos % 1'000 == 0) return date::format("%F %T UTC", floor<microseconds>(time));
  return date::format("%F %T UTC", time);
}

}  // namespace vardel::utils

/*
 * Stamps a named value with a UTC time: now() reads the clock and hands over to at(), which keeps
 * milliseconds and moves both strings in.
 */
#include "reloadable_log/data_entry.hpp"

#include "reloadable_log/format.hpp"

namespace vardel::utils {

DataEntry DataEntry::now(std::string name, std::optional<std::string> value) {
  return at(reloadable_log::now_micros(), std::move(name), std::move(value));
}

DataEntry DataEntry::at(std::int64_t unix_micros, std::string name, std::optional<std::string> value) {
  return DataEntry{reloadable_log::utc_timestamp(unix_micros, 3), std::move(name), std::move(value)};
}

}  // namespace vardel::utils

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vardel::utils {

// One data-log record: a parameter's name and its stored text (absent when the key held nothing),
// stamped with the UTC time at which it was made.
struct DataEntry {
  std::string time;  // RFC 3339 with milliseconds and "Z": "2026-03-01T07:05:09.042Z"
  std::string name;
  std::optional<std::string> value;

  static DataEntry now(std::string name, std::optional<std::string> value);
  // The same with a given time (microseconds since the Unix epoch), for tests.
  static DataEntry at(std::int64_t unix_micros, std::string name, std::optional<std::string> value);

  bool operator==(const DataEntry&) const = default;
};

}  // namespace vardel::utils

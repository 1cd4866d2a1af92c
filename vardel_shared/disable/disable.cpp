#include "disable/disable.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "reloadable_log/log.hpp"
#include "reloadable_log/repeat.hpp"
#include "text/utf8.hpp"

namespace vardel::disable {

std::vector<std::string> split_disable_list(std::string_view value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ' ' || value[i] == ',' || value[i] == ';') {
      pieces.emplace_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

namespace {

const std::vector<std::string>& disable_set() {
  static std::once_flag once;
  static std::vector<std::string>* set = nullptr;
  std::call_once(once, [] {
    set = new std::vector<std::string>;
    const char* raw = std::getenv(kDisableVar);
    if (raw == nullptr) return;
    std::string_view value(raw);
    if (value.size() > kMaxDisableBytes || !utils::is_valid_utf8(value)) return;
    *set = split_disable_list(value);
  });
  return *set;
}

}  // namespace

bool is_disabled(std::string_view name) {
  const auto& set = disable_set();
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool returning_early(std::string_view name, std::string_view target) {
  if (!is_disabled(name)) return false;
  // Every task of a program passes here: each task switched off is a condition of its own, so that
  // a start with many of them says every one (a task that is started again is counted).
  static auto* const said = new log::RepeatedLine;  // never deleted: the final flush may reach it
  LOG_WARN_REPEAT_KEY(*said, name, "", target, "Returning early because {} is disabled.", name);
  return true;
}

}  // namespace vardel::disable

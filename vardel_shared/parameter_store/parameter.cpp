/*
 * Finds parameters by exact name with a binary search over the catalogue table, whose order and
 * row counts are checked at compile time. It also builds the debug text of a parameter's
 * type-erased view.
 */
#include "parameter_store/parameter.hpp"

#include <fmt/format.h>

namespace vardel::parameter_store {

namespace {

constexpr bool names_strictly_ascending() {
  for (std::size_t i = 1; i < PARAMETER_CATALOGUE.size(); ++i) {
    // Strict comparison rejects equal neighbours too, and in a sorted table duplicates are always
    // neighbours.
    if (!(PARAMETER_CATALOGUE[i - 1].name() < PARAMETER_CATALOGUE[i].name())) return false;
  }
  return true;
}

constexpr std::size_t count_with(Persistence p) {
  std::size_t n = 0;
  for (const auto& entry : PARAMETER_CATALOGUE) n += entry.persistence() == p ? 1 : 0;
  return n;
}

// The binary search below needs sorted, unique names; the counts guard against a lost or doubled row.
static_assert(names_strictly_ascending(), "catalogue names must be unique");
static_assert(kCatalogueSize == 347);
// 177 + 170 = 347, so a new parameter changes the total and one of these counts.
static_assert(count_with(Persistence::Stored) == 177);
static_assert(count_with(Persistence::Live) == 170);

}  // namespace

std::string ParameterRaw::debug() const {
  std::string out = "Parameter { name: ";
  utils::append_json_string(out, name_);
  out += ", persistence: ";
  out += persistence_name(persistence_);
  out += ", type_name: ";
  utils::append_json_string(out, type_name_);
  out += " }";
  return out;
}

std::optional<ParameterRaw> lookup_parameter(std::string_view key) noexcept {
  const auto it = std::ranges::lower_bound(PARAMETER_CATALOGUE, key, {}, &ParameterRaw::name);
  // lower_bound yields the first name not less than key, possibly a different one, so equality
  // decides.
  if (it == PARAMETER_CATALOGUE.end() || it->name() != key) return std::nullopt;
  return *it;
}

}  // namespace vardel::parameter_store

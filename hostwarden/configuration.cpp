/*
 * Keeps one process-wide configuration in a slot filled once, under a mutex, and never replaced,
 * so the reference from config() outlasts the lock.
 */
#include "hostwarden/configuration.hpp"

#include <mutex>
#include <optional>

namespace vardel::hostwarden {

namespace {

std::mutex& config_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<Configuration>& config_slot() {
  static std::optional<Configuration> slot;
  return slot;
}

}  // namespace

const Configuration& config() {
  std::lock_guard lock(config_mutex());
  auto& slot = config_slot();
  if (!slot) {
    auto loaded = Configuration::load();
    slot.emplace(loaded ? std::move(*loaded) : Configuration{});
  }
  return *slot;
}

void install_config(const Configuration& configuration) {
  std::lock_guard lock(config_mutex());
  auto& slot = config_slot();
  // The first to fill the slot wins: after a config() call this changes nothing.
  if (!slot) slot.emplace(configuration);
}

}  // namespace vardel::hostwarden

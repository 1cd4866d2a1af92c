#include <random>

#include "async/select.hpp"

namespace vardel::async::detail {

std::size_t random_index(std::size_t n) {
  // Only fairness rests on this, so a small fast generator seeded once per thread is enough.
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace vardel::async::detail

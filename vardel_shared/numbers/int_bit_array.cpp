/*
 * Formats index and length through fmt, which prints std::uint8_t as numbers, then calls
 * shell::stop.
 */
#include "numbers/int_bit_array.hpp"

#include <fmt/format.h>

#include "errors/stop.hpp"

namespace vardel::utils {

void panic_out_of_range(std::uint8_t index, std::uint8_t length) {
  shell::stop(fmt::format("index out of bounds: the len is {} but the index is {}", length, index));
}

}  // namespace vardel::utils

// labels: unit utilities
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "errors/stop.hpp"
#include "numbers/int_bit_array.hpp"

namespace {

std::string stop_message(std::uint8_t index, std::uint8_t length) {
  try {
    vardel::utils::panic_out_of_range(index, length);
  } catch (const vardel::shell::Stop& stop) {
    return stop.what();
  }
  // Reached only if the call returns; the marker matches no expected message, so each comparison
  // below would fail.
  return "<returned>";
}

TEST(PanicOutOfRange, NamesTheLengthFirstAndTheIndexSecond) {
  // The arguments are index, length but the text has length first, so unequal values expose a
  // swap.
  EXPECT_EQ(stop_message(9, 8), "index out of bounds: the len is 8 but the index is 9");
  EXPECT_EQ(stop_message(255, 0), "index out of bounds: the len is 0 but the index is 255");
  EXPECT_EQ(stop_message(0, 255), "index out of bounds: the len is 255 but the index is 0");
}

}  // namespace

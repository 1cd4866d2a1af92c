#pragma once

// The out-of-range report of the bit-array helpers: an index past the end of a fixed bit array is a
// programming fault, not bad input, so it stops the calling thread's work.

#include <cstdint>

namespace vardel::utils {

// Throws shell::Stop with "index out of bounds: the len is {length} but the index is {index}".
[[noreturn]] void panic_out_of_range(std::uint8_t index, std::uint8_t length);

}  // namespace vardel::utils

// Random padding that rounds message lengths up to a configured step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/packet.hpp"

namespace vorn_common {

// Bytes needed to round `total` up to the next multiple of `step`: 0 to
// step - 1, and 0 when step is 0. The caller decides what `total` covers.
uint16_t calculate_padding_needed(std::size_t total, uint16_t step);

// `len` random bytes (the value is never looked at, only the length matters).
Bytes generate_random_padding(uint16_t len);

}  // namespace vorn_common

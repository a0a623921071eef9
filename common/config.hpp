// Settings shared by the server and the data-plane code in this library.
#pragma once

#include <cstdint>

namespace vorn_common {

// Timing and size obfuscation of the data plane.
struct StealthConfig {
  uint64_t min_jitter_ns = 0;
  uint64_t max_jitter_ns = 0;
  uint16_t padding_step = 0;
};

}  // namespace vorn_common

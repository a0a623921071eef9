/*
 * Computes how many bytes round a length up to a step, and fills padding buffers with random bytes
 * from libsodium.
 */
#include "common/padding_utils.hpp"

#include <sodium.h>

namespace vorn_common {

uint16_t calculate_padding_needed(std::size_t total, uint16_t step) {
  if (step == 0) return 0;
  std::size_t rem = total % step;
  return static_cast<uint16_t>(rem == 0 ? 0 : step - rem);
}

Bytes generate_random_padding(uint16_t len) {
  Bytes out(len);
  if (len > 0) randombytes_buf(out.data(), out.size());
  return out;
}

}  // namespace vorn_common

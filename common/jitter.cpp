/*
 * Supplies the jittered writer's frame encoding and random delays. Each frame is a two-byte
 * big-endian length followed by the payload. Delays are drawn uniformly over an inclusive range by
 * rejection sampling, from a caller-supplied source or from libsodium.
 */
#include "common/jitter.hpp"

#include <sodium.h>

namespace vorn_common {

namespace jitter_detail {
const log::Target kLog("vorn_common::jitter");

void append_frame(Bytes& batch, ByteView payload) {
  if (payload.size() > kMaxFrameWrite) return;
  // Reserved once, on first use: a batch can pass kWriteBatchBytes by one whole frame, because the
  // caller checks the size only after appending.
  if (batch.capacity() == 0) batch.reserve(kWriteBatchBytes + kFrameHeaderSize + kMaxFrameRead);
  batch.push_back(static_cast<uint8_t>(payload.size() >> 8));
  batch.push_back(static_cast<uint8_t>(payload.size()));
  batch.insert(batch.end(), payload.begin(), payload.end());
}
}  // namespace jitter_detail

uint64_t draw_jitter_delay(uint64_t min_ns, uint64_t max_ns,
                           const std::function<uint64_t()>& random64) {
  if (max_ns <= min_ns) return 0;
  uint64_t span = max_ns - min_ns;
  // Here min is 0 and max is UINT64_MAX, so span + 1 would wrap to zero and the modulo would
  // divide by zero.
  if (span == UINT64_MAX) return random64();  // every 64-bit value is in range
  // The range is inclusive: with min 10 and max 12, range is 3, 2^64 mod 3 is 1, so only v = 0 is
  // drawn again.
  uint64_t range = span + 1;
  // 2^64 mod range: values below it would make the low residues more likely.
  uint64_t threshold = (0 - range) % range;
  for (;;) {
    uint64_t v = random64();
    if (v >= threshold) return min_ns + v % range;
  }
}

uint64_t draw_jitter_delay(uint64_t min_ns, uint64_t max_ns) {
  return draw_jitter_delay(min_ns, max_ns, [] {
    uint64_t v;
    randombytes_buf(&v, sizeof v);
    return v;
  });
}

}  // namespace vorn_common

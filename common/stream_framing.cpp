/*
 * Builds outgoing length-prefixed frames and holds the out-of-line parts of the header's frame
 * readers: their log lines and how a read failure becomes an error text.
 */
#include "common/stream_framing.hpp"

#include <cstring>

#include "common/log.hpp"

namespace vorn_common {
namespace {
constexpr log::Target kLog("vorn_common::stream_framing");
}  // namespace

Result<Packet> frame_packet(ByteView payload) {
  if (payload.size() > kMaxFrameWrite) {
    return fail("Payload of " + std::to_string(payload.size()) + " bytes is too large to frame");
  }
  return Packet::build(kFrameHeaderSize + payload.size(), [&](std::span<uint8_t> out) {
    // The length is written big-endian into the first two bytes; for example, 300 bytes gives 01
    // 2C. The size check above keeps it within 16 bits.
    out[0] = static_cast<uint8_t>(payload.size() >> 8);
    out[1] = static_cast<uint8_t>(payload.size());
    if (!payload.empty())
      std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
  });
}

namespace framing_detail {

void log_zero_length() { kLog.error("Received packet with zero length prefix."); }

void log_oversized(std::size_t len) {
  kLog.error("Received oversized packet length: {}. Max allowed: {}", len, kMaxFrameRead);
}

Error read_error(const std::error_code& ec, bool inside_payload) {
  if (inside_payload && (!ec || ec == asio::error::eof)) return Error("early eof");
  return Error(ec.message());
}

}  // namespace framing_detail
}  // namespace vorn_common

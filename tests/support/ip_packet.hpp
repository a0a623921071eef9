// Minimal IP packets for tests that route by address: a 20-byte IPv4 header
// (no options, checksum left zero) followed by a recognisable payload.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/net.hpp"
#include "common/packet.hpp"

namespace vorn_test {

// `total` bytes in all (at least 20); the payload bytes count up from `seed`.
inline vorn_common::Packet ipv4_packet(std::string_view src, std::string_view dst,
                                       std::size_t total = 100, uint8_t seed = 0) {
  const uint32_t s = vorn_common::parse_ipv4(src).value();
  const uint32_t d = vorn_common::parse_ipv4(dst).value();
  return vorn_common::Packet::build(total, [&](std::span<uint8_t> p) {
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed + i);
    const uint8_t header[20] = {0x45,
                                0,
                                static_cast<uint8_t>(total >> 8),
                                static_cast<uint8_t>(total),
                                0,
                                0,
                                0x40,
                                0,
                                64,
                                17,
                                0,
                                0,
                                static_cast<uint8_t>(s >> 24),
                                static_cast<uint8_t>(s >> 16),
                                static_cast<uint8_t>(s >> 8),
                                static_cast<uint8_t>(s),
                                static_cast<uint8_t>(d >> 24),
                                static_cast<uint8_t>(d >> 16),
                                static_cast<uint8_t>(d >> 8),
                                static_cast<uint8_t>(d)};
    for (std::size_t i = 0; i < 20 && i < p.size(); ++i) p[i] = header[i];
  });
}

}  // namespace vorn_test

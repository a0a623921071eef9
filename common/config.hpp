// Settings shared by the server and the data-plane code in this library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn_common {

// QUIC transport settings; the windows are computed when not set.
struct QuicConfig {
  std::string algorithm = "bbr";
  uint32_t expected_rtt_ms = 60;
  uint32_t bandwidth_down_mbps = 200;
  uint32_t bandwidth_up_mbps = 100;
  std::optional<uint64_t> stream_receive_window;
  std::optional<uint64_t> receive_window;
  std::optional<uint64_t> send_window;
  uint16_t max_mtu = 1500;
  bool enable_gso = true;
  std::optional<uint64_t> idle_timeout_seconds = 3600;
};

// Timing and size obfuscation of the data plane.
struct StealthConfig {
  uint64_t min_jitter_ns = 0;
  uint64_t max_jitter_ns = 0;
  uint16_t padding_step = 0;
};

}  // namespace vorn_common

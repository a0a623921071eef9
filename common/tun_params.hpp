// Parameters of a TUN interface: the server's and the client's devices
// differ only in these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_common {

// What the device is configured with. IPv4 addresses are in host order.
struct TunConfig {
  std::string name;
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t destination = 0;  // the point-to-point peer
  uint16_t mtu = 0;
  bool up = true;
};

struct TunParams {
  std::string name;
  std::vector<uint32_t> dns_servers;
  uint32_t address = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;  // the point-to-point destination
  uint16_t mtu = 0;
  std::optional<uint32_t> network;

  TunConfig create_config() const;
  // "Address: 10.0.0.2, Netmask: 255.255.255.0, Destination: 10.0.0.1, Name: ..., MTU: 1400"
  std::string get_info() const;
};

}  // namespace vorn_common

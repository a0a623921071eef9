// The pool of VPN addresses handed to sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/sharded_map.hpp"

namespace vorn_server {

// Addresses are IPv4 in host byte order.
class IpPool {
 public:
  // No validation: the addresses are used as configured.
  IpPool(uint32_t network, uint32_t netmask, uint32_t gateway, uint32_t server, uint16_t mtu);

  // Lowest free host address of the subnet, marked used; nullopt when none
  // is left. The gateway and the server's own address are never handed out.
  // Safe to call concurrently: two callers never get the same address.
  std::optional<uint32_t> allocate();
  // Returns an address to the pool; no effect if it was not handed out.
  void release(uint32_t addr);

  uint32_t network() const { return network_; }
  uint32_t netmask() const { return netmask_; }
  uint32_t gateway() const { return gateway_; }
  uint32_t server() const { return server_; }
  uint16_t mtu() const { return mtu_; }
  std::size_t used_count() const { return used_->size(); }

 private:
  uint32_t network_;
  uint32_t netmask_;
  uint32_t gateway_;
  uint32_t server_;
  uint16_t mtu_;
  std::shared_ptr<vorn_common::ShardedSet<uint32_t>> used_;
};

}  // namespace vorn_server

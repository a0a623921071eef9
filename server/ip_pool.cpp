/*
 * Hands out host addresses of one IPv4 subnet by scanning upward from the network address and
 * recording each one in a shared set.
 */
#include "server/ip_pool.hpp"

namespace vorn_server {

IpPool::IpPool(uint32_t network, uint32_t netmask, uint32_t gateway, uint32_t server, uint16_t mtu)
    : network_(network),
      netmask_(netmask),
      gateway_(gateway),
      server_(server),
      mtu_(mtu),
      used_(std::make_shared<vorn_common::ShardedSet<uint32_t>>()) {}

std::optional<uint32_t> IpPool::allocate() {
  // i = 0 would be the network address itself; stop once i wraps.
  for (uint32_t i = 1; i != 0; ++i) {
    const uint32_t candidate = network_ | i;
    if (((candidate ^ network_) & netmask_) != 0) return std::nullopt;
    if (candidate == gateway_ || candidate == server_) continue;
    // The insert succeeds for one caller only, so a caller that loses a race moves on to the next
    // address.
    if (used_->insert(candidate)) return candidate;
  }
  return std::nullopt;
}

void IpPool::release(uint32_t addr) { used_->remove(addr); }

}  // namespace vorn_server

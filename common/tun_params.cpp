/*
 * Converts TunParams into the device's TunConfig, with the gateway becoming the point-to-point
 * destination, and into a one-line log description.
 */
#include "common/tun_params.hpp"

#include <fmt/format.h>

#include "common/net.hpp"

namespace vorn_common {

TunConfig TunParams::create_config() const {
  // dns_servers and network have no place in TunConfig, and up keeps its default of true.
  return TunConfig{
      .name = name, .address = address, .netmask = netmask, .destination = gateway, .mtu = mtu};
}

std::string TunParams::get_info() const {
  return fmt::format("Address: {}, Netmask: {}, Destination: {}, Name: {}, MTU: {}",
                     ipv4_to_string(address), ipv4_to_string(netmask), ipv4_to_string(gateway),
                     name, mtu);
}

}  // namespace vorn_common

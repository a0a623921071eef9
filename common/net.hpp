// Address helpers: strict dotted-quad parsing, text forms of socket addresses
// and "host:port" splitting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/ip/udp.hpp>

namespace vorn_common {

using SocketAddr = asio::ip::udp::endpoint;

// Four decimal octets 0-255 joined by dots, no leading zeros, no spaces.
// Returns the address in host byte order.
std::optional<uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_to_string(uint32_t host_order);

// "1.2.3.4:5000" for IPv4, "[::1]:5000" for IPv6.
std::string to_string(const SocketAddr& addr);

// Splits at the last ':' and strips the brackets of an IPv6 literal.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text);

struct SocketAddrHash {
  std::size_t operator()(const SocketAddr& a) const noexcept;
};

}  // namespace vorn_common

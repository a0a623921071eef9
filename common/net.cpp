/*
 * Parses and prints IPv4 dotted quads, formats UDP endpoints as text, splits "host:port" strings
 * and hashes endpoints for unordered containers.
 */
#include "common/net.hpp"

#include <fmt/format.h>

namespace vorn_common {

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t out = 0;
  int octets = 0;
  std::size_t i = 0;
  while (octets < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::size_t start = i;
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(text[i] - '0');
      // Rejects at once a value over 255 or a fourth digit, so "256" and "1000" both fail.
      if (v > 255 || i - start >= 3) return std::nullopt;
      ++i;
    }
    if (i - start > 1 && text[start] == '0') return std::nullopt;
    out = (out << 8) | v;
    ++octets;
    if (octets < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Trailing text after the fourth octet, such as "1.2.3.4.", is rejected.
  if (i != text.size()) return std::nullopt;
  return out;
}

std::string ipv4_to_string(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

std::string to_string(const SocketAddr& addr) {
  if (addr.address().is_v6()) {
    return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  }
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  // Splitting at the last colon lets "[::1]:53" give host "::1" and port "53". The port is not
  // checked, and either part may be empty.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const noexcept {
  std::size_t h = std::hash<unsigned short>{}(a.port());
  // Both branches start from the port hash; IPv4 mixes in the 32-bit address, while IPv6 folds in
  // all 16 bytes one at a time.
  if (a.address().is_v4()) {
    h ^= std::hash<uint32_t>{}(a.address().to_v4().to_uint()) * 0x9e3779b97f4a7c15ULL;
  } else {
    auto bytes = a.address().to_v6().to_bytes();
    for (auto b : bytes) h = h * 1099511628211ULL ^ b;
  }
  return h;
}

}  // namespace vorn_common

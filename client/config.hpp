// vorn-client configuration: one TOML file naming the server, its public key
// and this client's identity key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/keys.hpp"
#include "common/result.hpp"

namespace vorn_client {

using vorn_common::Result;

enum class Transport { Udp, Ssh, Auto };

struct ClientConfig {
  std::string server;             // host:port of the UDP port
  std::string ssh_server;         // host:port of the SSH port (empty: no SSH fallback)
  std::string server_public_key;  // base64 of the server's Ed25519 public key
  std::string client_key;         // base64 of this client's 32-byte Ed25519 secret
  std::string tun_name = "vorn0";
  Transport transport = Transport::Auto;
  uint32_t handshake_timeout_ms = 3000;
  uint16_t padding_step = 0;
};

Result<ClientConfig> parse_client_config(std::string_view text);
Result<ClientConfig> load_client_config(const std::string& path);
Result<Transport> parse_transport(std::string_view text);

}  // namespace vorn_client

// The server configuration: one TOML file, read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.hpp"
#include "common/result.hpp"

namespace vorn_server {

using vorn_common::QuicConfig;
using vorn_common::Result;
using vorn_common::StealthConfig;

struct NetworkConfig {
  std::string mask = "255.255.255.0";
  std::string net = "10.0.0.0";
  std::string gateway = "10.0.0.1";
  std::string self_ip = "10.0.0.2";
  std::string if_name = "vorn-server";
  uint16_t mtu = 1400;
};

struct ServerCoreConfig {
  std::string quic_bind_to = "0.0.0.0:8443";
  std::string ssh_bind_to = "0.0.0.0:822";
  std::string ssh_host_key = "/etc/ssh/ssh_host_rsa_key";
};

// Defaults apply only when the whole section is missing; a present section
// must name every key.
struct CryptoConfig {
  std::string quic_cert = "QUIC_CERT_PLACEHOLDER";
  std::string quic_key = "QUIC_KEY_PLACEHOLDER";
  std::string server_signing_key = "SERVER_SIGNING_KEY_PLACEHOLDER";
};

// `allowed_clients` is required when the section is present.
struct AuthenticationConfig {
  std::vector<std::string> allowed_clients;
  std::vector<std::string> auth_servers;
  std::string auth_server_token;
};

struct Config {
  NetworkConfig network;
  ServerCoreConfig server;
  QuicConfig quic_transport;
  CryptoConfig crypto;
  AuthenticationConfig authentication;
  StealthConfig stealth;
};

// Parses TOML text into a Config; `source` names the text in errors.
Result<Config> parse_config(std::string_view text, std::string_view source = "config");

// Reads the whole file as UTF-8 text. Fails for a missing or unreadable file,
// a directory, or bytes that are not UTF-8.
Result<std::string> read_config_file(const std::string& path);

}  // namespace vorn_server

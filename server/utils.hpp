// Identifiers handed to a client when its session is created.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "server/client_registry.hpp"

namespace vorn_server {

// Four random bytes from the operating system, drawn again while a registered
// session already uses them.
NoncePrefix generate_unique_nonce_prefix(const ClientRegistry& registry);

// Session identifier: base64 of 16 random bytes (24 characters).
std::string generate_seid();

}  // namespace vorn_server

/*
 * Draws session identifiers from libsodium's random source, and redraws a nonce prefix while any
 * registered client already uses it.
 */
#include "server/utils.hpp"

#include <sodium.h>

#include "common/keys.hpp"

namespace vorn_server {

NoncePrefix generate_unique_nonce_prefix(const ClientRegistry& registry) {
  NoncePrefix prefix;
  do {
    randombytes_buf(prefix.data(), prefix.size());
  } while (registry.get_by_prefix(prefix));
  return prefix;
}

std::string generate_seid() {
  std::array<uint8_t, 16> raw;
  randombytes_buf(raw.data(), raw.size());
  return vorn_common::base64_encode(raw);
}

}  // namespace vorn_server

#include "common/sharded_map.hpp"

#include <cstdlib>

#include <sodium.h>

namespace vorn_common {

namespace {

struct HashKey {
  unsigned char bytes[crypto_shorthash_KEYBYTES];
  HashKey() {
    // Safe to call again; the maps may be used before main initialises.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(bytes, sizeof bytes);
  }
};

const HashKey& hash_key() {
  static const HashKey key;
  return key;
}

}  // namespace

uint64_t keyed_hash_bytes(const void* bytes, std::size_t len) noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const unsigned char*>(bytes), len, hash_key().bytes);
  uint64_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

uint64_t KeyedHash<SocketAddr>::operator()(const SocketAddr& a) const noexcept {
  // family | address | port, so a v4 address never hashes like a v6 one
  unsigned char buf[1 + 16 + 2];
  std::size_t n = 0;
  const auto ip = a.address();
  if (ip.is_v4()) {
    buf[n++] = 4;
    auto b = ip.to_v4().to_bytes();
    std::memcpy(buf + n, b.data(), b.size());
    n += b.size();
  } else {
    buf[n++] = 6;
    auto b = ip.to_v6().to_bytes();
    std::memcpy(buf + n, b.data(), b.size());
    n += b.size();
  }
  const unsigned short port = a.port();
  buf[n++] = static_cast<unsigned char>(port >> 8);
  buf[n++] = static_cast<unsigned char>(port & 0xff);
  return keyed_hash_bytes(buf, n);
}

}  // namespace vorn_common

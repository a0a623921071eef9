/*
 * Encodes and strictly decodes padded standard base64, and builds Ed25519 signing keys from a
 * 32-byte seed. Decoding first checks symbols, padding and unused trailing bits itself, so each
 * rejection has a specific message, then lets libsodium do the conversion. Each key derives its
 * public and expanded secret key from the seed, and every temporary copy of secret bytes is wiped
 * once used, as the key is when destroyed.
 */
#include "common/keys.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace vorn_common {
namespace {

bool is_b64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Only called on characters is_b64_symbol accepted, so the final fallback can only be '/'.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  // libsodium's length includes room for a terminating NUL, removed below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  // The checks give a precise reason; the decoding itself is libsodium's.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  for (std::size_t i = 0; i < body; ++i) {
    if (!is_b64_symbol(text[i])) {
      return fail(fmt::format("Invalid symbol {}, offset {}.",
                              static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    }
  }
  std::size_t pad = text.size() - body;
  // Example: "QQ==" has body 2 and pad 2 and passes; "QQ=" fails the length check. A body leaving
  // one symbol over carries only 6 bits, less than a byte.
  if (text.size() % 4 != 0 || pad > 2 || body % 4 == 1) return fail("Invalid padding");
  if (pad != 0 && (body + pad) % 4 != 0) return fail("Invalid padding");
  if (body % 4 != 0) {
    // The unused low bits of the last symbol must be zero.
    int v = b64_value(text[body - 1]);
    // Two leftover symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 bits for
    // two bytes, leaving 2. Example: "QR==" ends in 'R' (17), and 17 & 0x0F is 1, so it is
    // rejected.
    int mask = body % 4 == 2 ? 0x0F : 0x03;
    if ((v & mask) != 0) {
      return fail(fmt::format("Invalid last symbol {}, offset {}.",
                              static_cast<unsigned>(static_cast<unsigned char>(text[body - 1])),
                              body - 1));
    }
  }
  // Sized above the largest possible output, then cut to the length libsodium reports.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    // Any rejection by libsodium is reported with this same message.
    return fail("Invalid padding");
  }
  out.resize(len);
  return out;
}

SigningKey SigningKey::from_seed(const std::array<uint8_t, kSize>& seed) {
  SigningKey k;
  k.seed_ = seed;
  crypto_sign_seed_keypair(k.public_.data(), k.expanded_.data(), k.seed_.data());
  return k;
}

Result<SigningKey> SigningKey::from_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return fail(std::move(bytes).error());
  if (bytes->size() != kSize) {
    // The decoded bytes are secret material, so they are wiped even on the error path.
    sodium_memzero(bytes->data(), bytes->size());
    return fail("Invalid key length");
  }
  std::array<uint8_t, kSize> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  sodium_memzero(bytes->data(), bytes->size());
  auto key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey SigningKey::generate() {
  std::array<uint8_t, kSize> seed{};
  randombytes_buf(seed.data(), seed.size());
  auto key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Copies carry the seed and expanded key too; each copy wipes its own on destruction.
SigningKey::SigningKey(const SigningKey& o) = default;
SigningKey& SigningKey::operator=(const SigningKey& o) = default;

SigningKey::~SigningKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

}  // namespace vorn_common

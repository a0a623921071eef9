// Standard base64 and the Ed25519 signing key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/packet.hpp"
#include "common/result.hpp"

namespace vorn_common {

// RFC 4648 base64 with "+", "/" and mandatory, checked "=" padding.
std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);

// An Ed25519 identity: the 32-byte secret seed and its public key. The seed is
// wiped when the key goes away.
class SigningKey {
 public:
  static constexpr std::size_t kSize = 32;
  using PublicKey = std::array<uint8_t, 32>;

  // Base64 of the 32-byte secret ("Invalid key length" for any other size).
  static Result<SigningKey> from_base64(std::string_view text);
  static SigningKey from_seed(const std::array<uint8_t, kSize>& seed);
  static SigningKey generate();

  SigningKey(const SigningKey& o);
  SigningKey& operator=(const SigningKey& o);
  ~SigningKey();

  const PublicKey& public_key() const { return public_; }
  const std::array<uint8_t, kSize>& seed() const { return seed_; }
  // libsodium's 64-byte secret key (seed followed by public key).
  const std::array<uint8_t, 64>& expanded() const { return expanded_; }

 private:
  SigningKey() = default;
  std::array<uint8_t, kSize> seed_{};
  std::array<uint8_t, 64> expanded_{};
  PublicKey public_{};
};

}  // namespace vorn_common

// Key agreement, key derivation, Ed25519 signatures and client fingerprints.
// All helpers are pure apart from drawing randomness; sodium_init() must have
// run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/encryption.hpp"
#include "common/keys.hpp"
#include "common/packet.hpp"
#include "common/result.hpp"

namespace vorn_common {

// N secret bytes, wiped on destruction and when moved from. Copies are made
// only on purpose, with clone().
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretBytes(SecretBytes&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(span()); }
  std::span<const uint8_t, N> span() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

 private:
  void wipe();
  std::array<uint8_t, N> bytes_{};
};

void secure_wipe(void* p, std::size_t n);
template <std::size_t N>
void SecretBytes<N>::wipe() {
  secure_wipe(bytes_.data(), N);
}

using SessionKey = SecretBytes<32>;

// An ephemeral X25519 secret drawn from the operating system's random source.
class X25519Secret {
 public:
  using PublicKey = std::array<uint8_t, 32>;

  static X25519Secret generate();
  static X25519Secret from_bytes(std::span<const uint8_t, 32> secret);

  const PublicKey& public_key() const { return public_; }
  // The raw shared secret. A low-order peer key yields all zeros; that result
  // is used as is rather than refused.
  SecretBytes<32> diffie_hellman(std::span<const uint8_t, 32> peer_public) const;

 private:
  X25519Secret() = default;
  SecretBytes<32> secret_;
  PublicKey public_{};
};

// Session key: SHA-256 of the X25519 shared secret, nothing else mixed in.
SessionKey derive_shared_key(std::span<const uint8_t, 32> shared_secret);

// The handshake cipher, keyed with SHA-256 of the server's Ed25519 public key.
// Anyone who knows that key can build it: it hides the handshake, the
// signatures authenticate it.
std::shared_ptr<const Cipher> create_handshake_cipher(std::span<const uint8_t, 32> server_public);

// Base64 of the first 16 bytes of SHA-256 of the key: 24 characters, "==" last.
std::string generate_key_fingerprint(std::span<const uint8_t, 32> public_key);

// A 32-byte Ed25519 public key known to decompress to a curve point.
class VerifyingKey {
 public:
  // Fails with "signature error: Cannot decompress Edwards point".
  static Result<VerifyingKey> from_bytes(std::span<const uint8_t, 32> bytes);
  const std::array<uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, 32> bytes_{};
};

// Deterministic Ed25519 signature, 64 bytes.
Bytes sign_data(const SigningKey& key, ByteView data);

// "could not convert slice to array" unless the signature has 64 bytes (checked
// before any curve arithmetic); "signature error: Verification equation was not
// satisfied" for a signature that does not verify. Verification rejects
// small-order keys and R, and non-canonical S, which RFC 8032 alone would let
// through for a few forged signatures.
Status verify_signature(const VerifyingKey& key, ByteView data, ByteView signature);

}  // namespace vorn_common

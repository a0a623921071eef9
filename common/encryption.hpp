// ChaCha20-Poly1305 (RFC 8439) with a 32-byte key and 12-byte nonces, empty
// associated data, the 16-byte tag after the ciphertext.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/packet.hpp"
#include "common/result.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace vorn_common {

enum class EncryptionError { EncryptionFailed, DecryptionFailed };

// "Encryption failed" / "Decryption failed".
std::string_view to_string(EncryptionError e);

// Immutable after construction and safe to use from any number of threads at
// once; long-lived holders share one as std::shared_ptr<const Cipher>. The key
// is wiped when the cipher goes away.
class Cipher {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  // The AEAD's own bound: plaintexts of this many bytes or more are refused.
  static constexpr uint64_t kMaxPlaintext = (uint64_t{1} << 38) - 64;

  using Key = std::span<const uint8_t, kKeySize>;
  using Nonce = std::span<const uint8_t, kNonceSize>;
  using Sealed = Result<void, EncryptionError>;

  explicit Cipher(Key key);
  static std::shared_ptr<const Cipher> make(Key key) { return std::make_shared<Cipher>(key); }
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  Cipher(Cipher&&) = delete;
  Cipher& operator=(Cipher&&) = delete;

  // A new buffer: ciphertext followed by the tag (plaintext.size() + 16 bytes).
  Result<Packet, EncryptionError> encrypt(Nonce nonce, ByteView plaintext) const;
  // A new buffer holding the plaintext. Fails unless the nonce has 12 bytes,
  // the input at least 16 and the tag matches; nothing is returned on failure.
  Result<Packet, EncryptionError> decrypt(ByteView nonce, ByteView ciphertext) const;

  // Encrypts `plaintext` into out[0, n) and writes the tag to out[n, n + 16).
  // `out` must hold exactly n + 16 bytes and may start at plaintext.data() (in
  // place); any other overlap is not allowed.
  Sealed seal(Nonce nonce, ByteView plaintext, std::span<uint8_t> out) const;
  // Checks the tag of `sealed` (ciphertext and tag) and writes the plaintext to
  // `out` (sealed.size() - 16 bytes, not overlapping `sealed`). On failure the
  // contents of `out` are unspecified.
  Sealed open(Nonce nonce, ByteView sealed, std::span<uint8_t> out) const;
  // Opens `sealed` where it lies: the plaintext replaces the first
  // sealed.size() - 16 bytes. The tag is verified before anything is written,
  // so on failure the buffer is left exactly as it was.
  Sealed open_in_place(Nonce nonce, std::span<uint8_t> sealed) const;

 private:
  using Ctx = ::evp_cipher_ctx_st;
  // Keyed contexts, one direction each, lent to one call at a time: enough
  // slots for the runtime's workers to seal and open without waiting. A call
  // that finds none free keys a context of its own for the moment.
  static constexpr std::size_t kSlots = 4;
  using Pool = std::array<std::atomic<Ctx*>, kSlots>;
  Ctx* acquire(Pool& pool, bool encrypt) const;
  void release(Pool& pool, Ctx* ctx) const;

  std::array<uint8_t, kKeySize> key_;
  mutable Pool sealers_{};
  mutable Pool openers_{};
};

}  // namespace vorn_common

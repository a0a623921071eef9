/*
 * Implements Cipher on OpenSSL EVP ChaCha20-Poly1305 contexts, pooled separately for sealing and
 * opening. seal and open borrow a keyed context with acquire, set the nonce for this call, run the
 * data through update and hand the context back with release. encrypt and decrypt allocate a
 * Packet and delegate to seal and open. open_in_place decrypts into a side buffer and copies back
 * only after the tag checks. The pools are atomic slots shared by all threads; the destructor
 * frees whatever they hold and wipes the key.
 */
#include "common/encryption.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

// Backed by OpenSSL's EVP ChaCha20-Poly1305: at datagram sizes it seals and
// opens about 1.5x as fast as libsodium (bench/transport_bench, 1400 bytes);
// libsodium only wins on tiny messages, where EVP's per-call cost dominates.

namespace vorn_common {
namespace {

// EVP takes int lengths.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;
// Datagrams always fit; anything larger gets a scratch buffer of its own.
constexpr std::size_t kScratchSize = 65536;

// Returns the first n bytes of one 64 KiB buffer per thread, so n must not exceed kScratchSize,
// and the view is overwritten by that thread's next call.
std::span<uint8_t> thread_scratch(std::size_t n) {
  thread_local Bytes scratch(kScratchSize);
  return {scratch.data(), n};
}

// Feeds the input in chunks of at most 2^30 bytes so each length fits an int; 3 * 2^30 bytes take
// three calls. A stream cipher emits exactly what it consumes, so a short write counts as failure.
bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, std::size_t n) {
  while (n > 0) {
    std::size_t chunk = std::min(n, kMaxUpdate);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(written) != chunk) {
      return false;
    }
    out += chunk;
    in += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace

std::string_view to_string(EncryptionError e) {
  return e == EncryptionError::EncryptionFailed ? "Encryption failed" : "Decryption failed";
}

Cipher::Cipher(Key key) { std::copy(key.begin(), key.end(), key_.begin()); }

Cipher::~Cipher() {
  // Freeing a context cleanses the key schedule inside it.
  for (Pool* pool : {&sealers_, &openers_}) {
    for (auto& slot : *pool) EVP_CIPHER_CTX_free(slot.load(std::memory_order_acquire));
  }
  sodium_memzero(key_.data(), key_.size());
}

// The relaxed load cheaply skips empty slots; the exchange claims a context so two threads never
// take the same one. With no free slot a new context is keyed without a nonce, and null comes back
// if allocating or keying fails.
EVP_CIPHER_CTX* Cipher::acquire(Pool& pool, bool encrypt) const {
  for (auto& slot : pool) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (Ctx* ctx = slot.exchange(nullptr, std::memory_order_acquire)) return ctx;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key_.data(),
                                          nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// Parks the context in the first empty slot and frees it when all four are taken, so a pool never
// holds more than kSlots contexts.
void Cipher::release(Pool& pool, EVP_CIPHER_CTX* ctx) const {
  for (auto& slot : pool) {
    Ctx* expected = nullptr;
    if (slot.compare_exchange_strong(expected, ctx, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

Cipher::Sealed Cipher::seal(Nonce nonce, ByteView plaintext, std::span<uint8_t> out) const {
  const std::size_t n = plaintext.size();
  // Because n is below kMaxPlaintext, n + kTagSize cannot overflow.
  if (n >= kMaxPlaintext || out.size() != n + kTagSize) {
    return Sealed::failure(EncryptionError::EncryptionFailed);
  }
  EVP_CIPHER_CTX* ctx = acquire(sealers_, true);
  if (ctx == nullptr) return Sealed::failure(EncryptionError::EncryptionFailed);
  int final_len = 0;
  // Only the nonce is set per call, reusing the keyed context; the tag is then written straight
  // after the ciphertext.
  const bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                  update(ctx, out.data(), plaintext.data(), n) &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n, &final_len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                                      out.data() + n) == 1;
  // The context goes back even after a failure, because the next call resets it with its own
  // nonce.
  release(sealers_, ctx);
  if (!ok) return Sealed::failure(EncryptionError::EncryptionFailed);
  return {};
}

Cipher::Sealed Cipher::open(Nonce nonce, ByteView sealed, std::span<uint8_t> out) const {
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) {
    return Sealed::failure(EncryptionError::DecryptionFailed);
  }
  const std::size_t n = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = acquire(openers_, false);
  if (ctx == nullptr) return Sealed::failure(EncryptionError::DecryptionFailed);
  // EVP only reads the tag, whatever the signature says.
  void* tag = const_cast<uint8_t*>(sealed.data() + n);
  int final_len = 0;
  uint8_t final_out[1];
  // The expected tag is set before decrypting, and DecryptFinal_ex fails when it does not match.
  const bool ok =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      update(ctx, out.data(), sealed.data(), n) &&
      EVP_DecryptFinal_ex(ctx, final_out, &final_len) == 1;
  release(openers_, ctx);
  if (!ok) return Sealed::failure(EncryptionError::DecryptionFailed);
  return {};
}

Cipher::Sealed Cipher::open_in_place(Nonce nonce, std::span<uint8_t> sealed) const {
  if (sealed.size() < kTagSize) return Sealed::failure(EncryptionError::DecryptionFailed);
  const std::size_t n = sealed.size() - kTagSize;
  // EVP checks the tag only after it has decrypted everything, so decrypt
  // beside the datagram and copy back once the tag is known to be good.
  Bytes large;
  std::span<uint8_t> scratch;
  // A 1400-byte datagram (n = 1384) uses the thread's scratch; a 100000-byte one (n = 99984) gets
  // a heap buffer.
  if (n <= kScratchSize) {
    scratch = thread_scratch(n);
  } else {
    large.resize(n);
    scratch = large;
  }
  if (auto r = open(nonce, sealed, scratch); !r) return r;
  // Reached only after open has verified the tag, so a forged datagram never changes the caller's
  // buffer.
  if (n > 0) std::memcpy(sealed.data(), scratch.data(), n);
  return {};
}

Result<Packet, EncryptionError> Cipher::encrypt(Nonce nonce, ByteView plaintext) const {
  using R = Result<Packet, EncryptionError>;
  if (plaintext.size() >= kMaxPlaintext) return R::failure(EncryptionError::EncryptionFailed);
  bool ok = false;
  // ok is set inside the callback; if sealing fails the built packet is discarded.
  Packet out = Packet::build(plaintext.size() + kTagSize, [&](std::span<uint8_t> buf) {
    ok = seal(nonce, plaintext, buf).has_value();
  });
  if (!ok) return R::failure(EncryptionError::EncryptionFailed);
  return out;
}

Result<Packet, EncryptionError> Cipher::decrypt(ByteView nonce, ByteView ciphertext) const {
  using R = Result<Packet, EncryptionError>;
  // The size check must come first, because the fixed-size Nonce below is built from the raw
  // pointer.
  if (nonce.size() != kNonceSize || ciphertext.size() < kTagSize) {
    return R::failure(EncryptionError::DecryptionFailed);
  }
  bool ok = false;
  Packet out = Packet::build(ciphertext.size() - kTagSize, [&](std::span<uint8_t> buf) {
    ok = open(Nonce(nonce.data(), kNonceSize), ciphertext, buf).has_value();
  });
  if (!ok) return R::failure(EncryptionError::DecryptionFailed);
  return out;
}

}  // namespace vorn_common

#include "common/encryption.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/evp.h>
#include <sodium.h>

// Backed by OpenSSL's EVP ChaCha20-Poly1305: on the machines we measured it
// seals and opens about twice as fast as libsodium's (bench/transport_bench).

namespace vorn_common {
namespace {

constexpr std::array<uint8_t, Cipher::kKeySize> kZeroKey{};
// EVP takes int lengths.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;
// Datagrams always fit; anything larger gets a scratch buffer of its own.
constexpr std::size_t kScratchSize = 65536;

// An EVP context is not safe to share between threads and costs an allocation
// to create, so each thread keeps one per direction, set up once for the
// algorithm and re-keyed for every call (ChaCha20 key setup is a copy).
class ThreadContexts {
 public:
  ThreadContexts() {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    ok_ = enc_ != nullptr && dec_ != nullptr &&
          EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
          EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1;
  }
  ~ThreadContexts() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;

  EVP_CIPHER_CTX* enc() const { return ok_ ? enc_ : nullptr; }
  EVP_CIPHER_CTX* dec() const { return ok_ ? dec_ : nullptr; }

  std::span<uint8_t> scratch(std::size_t n) {
    if (scratch_.size() < kScratchSize) scratch_.resize(kScratchSize);
    return {scratch_.data(), n};
  }

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  bool ok_ = false;
  Bytes scratch_;
};

ThreadContexts& contexts() {
  thread_local ThreadContexts t;
  return t;
}

// Leaves no key behind in the shared per-thread context once a call is done
// (Poly1305 clears its own state when it finalises).
void forget_key(EVP_CIPHER_CTX* ctx) {
  EVP_CipherInit_ex(ctx, nullptr, nullptr, kZeroKey.data(), nullptr, -1);
}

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

Cipher::~Cipher() { sodium_memzero(key_.data(), key_.size()); }

Cipher::Sealed Cipher::seal(Nonce nonce, ByteView plaintext, std::span<uint8_t> out) const {
  const std::size_t n = plaintext.size();
  if (n >= kMaxPlaintext || out.size() != n + kTagSize) {
    return Sealed::failure(EncryptionError::EncryptionFailed);
  }
  EVP_CIPHER_CTX* ctx = contexts().enc();
  if (ctx == nullptr) return Sealed::failure(EncryptionError::EncryptionFailed);
  int final_len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
            update(ctx, out.data(), plaintext.data(), n) &&
            EVP_EncryptFinal_ex(ctx, out.data() + n, &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                                out.data() + n) == 1;
  forget_key(ctx);
  if (!ok) return Sealed::failure(EncryptionError::EncryptionFailed);
  return {};
}

Cipher::Sealed Cipher::open(Nonce nonce, ByteView sealed, std::span<uint8_t> out) const {
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) {
    return Sealed::failure(EncryptionError::DecryptionFailed);
  }
  const std::size_t n = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = contexts().dec();
  if (ctx == nullptr) return Sealed::failure(EncryptionError::DecryptionFailed);
  // EVP only reads the tag, whatever the signature says.
  void* tag = const_cast<uint8_t*>(sealed.data() + n);
  int final_len = 0;
  uint8_t final_out[1];
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            update(ctx, out.data(), sealed.data(), n) &&
            EVP_DecryptFinal_ex(ctx, final_out, &final_len) == 1;
  forget_key(ctx);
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
  if (n <= kScratchSize) {
    scratch = contexts().scratch(n);
  } else {
    large.resize(n);
    scratch = large;
  }
  if (auto r = open(nonce, sealed, scratch); !r) return r;
  if (n > 0) std::memcpy(sealed.data(), scratch.data(), n);
  return {};
}

Result<Packet, EncryptionError> Cipher::encrypt(Nonce nonce, ByteView plaintext) const {
  using R = Result<Packet, EncryptionError>;
  if (plaintext.size() >= kMaxPlaintext) return R::failure(EncryptionError::EncryptionFailed);
  bool ok = false;
  Packet out = Packet::build(plaintext.size() + kTagSize, [&](std::span<uint8_t> buf) {
    ok = seal(nonce, plaintext, buf).has_value();
  });
  if (!ok) return R::failure(EncryptionError::EncryptionFailed);
  return out;
}

Result<Packet, EncryptionError> Cipher::decrypt(ByteView nonce, ByteView ciphertext) const {
  using R = Result<Packet, EncryptionError>;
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

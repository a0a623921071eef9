/*
 * Checks the crypto helpers against fixed vectors and against libsodium. Cipher must produce the
 * same output as libsodium's ChaCha20-Poly1305 IETF sealing through every entry point. It must
 * reject any modified input, must not touch a forged buffer when opening in place, and must work
 * with several keys across threads. The remaining tests cover the key fingerprint format, X25519
 * agreement and SHA-256 key derivation, Ed25519 signing and verification with their exact error
 * messages, public key decompression, and the padding arithmetic.
 */
#include <sodium.h>

#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto_utils.hpp"
#include "common/encryption.hpp"
#include "common/padding_utils.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/sodium.hpp"

namespace vorn_common {
namespace {

using vorn_test::hex;

template <std::size_t N>
std::array<uint8_t, N> arr(const Bytes& b) {
  // The size mismatch is recorded as a test failure, and only the overlapping bytes are copied, so
  // a short input leaves zero bytes at the end.
  std::array<uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n != 0) randombytes_buf(b.data(), n);  // an empty vector's data() may be null
  return b;
}

// libsodium's IETF construction is an independent implementation of the same
// AEAD: whatever backs Cipher has to agree with it byte for byte.
Bytes sodium_seal(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 12>& nonce,
                  const Bytes& plain) {
  // The output is the plaintext plus a 16-byte tag, with no additional data; 5 input bytes give
  // 21.
  Bytes out(plain.size() + 16);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr,
                                            0, nullptr, nonce.data(), key.data());
  return out;
}

TEST(CipherTest, AgreesWithIndependentImplementation) {
  const auto key_a = arr<32>(random_bytes(32));
  const auto key_b = arr<32>(random_bytes(32));
  const Cipher a(key_a);
  const Cipher b(key_b);
  // Alternating keys on one thread, sizes around block edges, and one above the
  // in-place opener's scratch buffer.
  for (std::size_t n : {0, 1, 15, 16, 63, 64, 65, 1400, 65536, 70000}) {
    SCOPED_TRACE(n);
    for (int which = 0; which < 2; ++which) {
      const Cipher& c = which == 0 ? a : b;
      const auto& key = which == 0 ? key_a : key_b;
      const auto nonce = arr<12>(random_bytes(12));
      const Bytes plain = random_bytes(n);
      const Bytes expected = sodium_seal(key, nonce, plain);

      auto sealed = c.encrypt(nonce, plain);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->to_vector(), expected);

      auto opened = c.decrypt(nonce, expected);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->to_vector(), plain);

      Bytes in_place = expected;
      ASSERT_TRUE(c.open_in_place(nonce, in_place));
      // Only the first n bytes are compared, because the tag bytes after them are left
      // unspecified.
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), in_place.begin()));

      Bytes buf = plain;
      buf.resize(n + 16);
      // The input view covers the first n bytes of the same buffer that receives the output, so
      // this tests sealing with overlapping input and output.
      ASSERT_TRUE(c.seal(nonce, ByteView(buf.data(), n), buf));
      EXPECT_EQ(buf, expected);
    }
  }
}

TEST(CipherTest, EmptyPlaintextIsJustTheTag) {
  const Cipher c(arr<32>(Bytes(32, 7)));
  const std::array<uint8_t, 12> nonce{};
  // An empty plaintext seals to the 16-byte tag alone and opens back to an empty result.
  auto tag = c.encrypt(nonce, {});
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->size(), 16u);
  auto back = c.decrypt(nonce, tag->span());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(CipherTest, RefusesWhatDoesNotAuthenticate) {
  const Cipher c(arr<32>(random_bytes(32)));
  const Cipher other(arr<32>(random_bytes(32)));
  const auto nonce = arr<12>(random_bytes(12));
  const Bytes plain = hex("00 01 02 03 04");
  const Bytes sealed = c.encrypt(nonce, plain)->to_vector();

  auto fails = [&](ByteView n, ByteView s) {
    auto r = c.decrypt(n, s);
    return !r && r.error() == EncryptionError::DecryptionFailed;
  };
  EXPECT_TRUE(fails(nonce, ByteView(sealed).first(4)));  // shorter than a tag
  // Nonces of 11 and 13 bytes must fail with DecryptionFailed, just as the truncated ciphertext
  // and the wrong nonce do. The wrong key is only checked for failure.
  EXPECT_TRUE(fails(ByteView(nonce).first(11), sealed));
  EXPECT_TRUE(fails(Bytes(13, 0), sealed));
  EXPECT_TRUE(fails(Bytes(12, 0), sealed));  // another nonce
  EXPECT_FALSE(other.decrypt(nonce, sealed));

  // Every single bit flip in the ciphertext and in the tag must be rejected, and a failed in-place
  // open must leave the buffer exactly as it was.
  for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes bad = sealed;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_TRUE(fails(nonce, bad)) << "bit " << bit;
    const Bytes before = bad;
    ASSERT_FALSE(c.open_in_place(nonce, bad));
    ASSERT_EQ(bad, before) << "in-place open touched a forged buffer, bit " << bit;
  }

  EXPECT_EQ(to_string(EncryptionError::EncryptionFailed), "Encryption failed");
  EXPECT_EQ(to_string(EncryptionError::DecryptionFailed), "Decryption failed");
}

TEST(CipherTest, OneCipherManyThreads) {
  // Four threads share this cipher, and each thread also alternates with a cipher of its own on
  // every call.
  const auto cipher = Cipher::make(arr<32>(random_bytes(32)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A second key on the same thread makes every call re-key its context.
      const Cipher own(arr<32>(Bytes(32, static_cast<uint8_t>(t))));
      for (int i = 0; i < 2000; ++i) {
        std::array<uint8_t, 12> nonce{};
        nonce[0] = static_cast<uint8_t>(t);
        nonce[1] = static_cast<uint8_t>(i);
        // Plaintext sizes cycle from 0 to 299, and the fill byte follows i.
        const Bytes plain(static_cast<std::size_t>(i % 300), static_cast<uint8_t>(i));
        const Cipher& c = i % 2 == 0 ? *cipher : own;
        auto sealed = c.encrypt(nonce, plain);
        // If encryption fails, its error result is passed on, so the failure is counted below.
        auto opened = sealed ? c.decrypt(nonce, sealed->span()) : sealed;
        if (!opened || opened->to_vector() != plain) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CryptoUtilsTest, Fingerprint) {
  EXPECT_EQ(generate_key_fingerprint(std::array<uint8_t, 32>{}), "Zmh6rfhivXdsj8GLjp+OIA==");
  const auto fp = generate_key_fingerprint(arr<32>(random_bytes(32)));
  // A 24-character string ending in "==" is the base64 form of 16 bytes.
  EXPECT_EQ(fp.size(), 24u);
  EXPECT_EQ(fp.substr(22), "==");
}

TEST(CryptoUtilsTest, KeyDerivation) {
  // RFC 7748, section 6.1.
  const auto alice = X25519Secret::from_bytes(
      arr<32>(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  const auto bob = X25519Secret::from_bytes(
      arr<32>(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")));
  EXPECT_EQ(Bytes(alice.public_key().begin(), alice.public_key().end()),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  auto ab = alice.diffie_hellman(bob.public_key());
  auto ba = bob.diffie_hellman(alice.public_key());
  EXPECT_EQ(Bytes(ab.span().begin(), ab.span().end()), shared);
  EXPECT_EQ(Bytes(ba.span().begin(), ba.span().end()), shared);

  // A low-order peer key gives the all-zero secret rather than an error.
  auto zero = X25519Secret::generate().diffie_hellman(std::array<uint8_t, 32>{});
  EXPECT_EQ(Bytes(zero.span().begin(), zero.span().end()), Bytes(32, 0));

  // Session key and handshake key are plain SHA-256 of their input.
  const Bytes sha_of_zeros =
      hex("66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  // Derived from the all-zero secret above, the session key must equal SHA-256 of 32 zero bytes.
  auto key = derive_shared_key(zero.span());
  EXPECT_EQ(Bytes(key.span().begin(), key.span().end()), sha_of_zeros);

  // The handshake cipher's key is checked by opening a message that libsodium sealed under SHA-256
  // of the same 32 zero bytes.
  const auto handshake = create_handshake_cipher(std::array<uint8_t, 32>{});
  const std::array<uint8_t, 12> nonce{};
  const Bytes sealed = sodium_seal(arr<32>(sha_of_zeros), nonce, hex("2a 00"));
  auto opened = handshake->decrypt(nonce, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->to_vector(), hex("2a 00"));

  // Moving a secret leaves nothing behind in the source.
  SessionKey moved = std::move(key);
  EXPECT_EQ(Bytes(key.span().begin(), key.span().end()),
            Bytes(32, 0));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Bytes(moved.span().begin(), moved.span().end()), sha_of_zeros);
}

TEST(CryptoUtilsTest, Signatures) {
  // RFC 8032, section 7.1, test 2 (one-byte message).
  const auto key = SigningKey::from_seed(
      arr<32>(hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")));
  EXPECT_EQ(Bytes(key.public_key().begin(), key.public_key().end()),
            hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  const Bytes msg = hex("72");
  const Bytes sig = sign_data(key, msg);
  EXPECT_EQ(sig, hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));

  auto vk = VerifyingKey::from_bytes(key.public_key());
  ASSERT_TRUE(vk);
  EXPECT_TRUE(verify_signature(*vk, msg, sig));

  struct Case {
    const char* name;
    Bytes data;
    Bytes sig;
    const char* error;
  };
  Bytes flipped = sig;
  // Flipping one bit of byte 10 damages the signature without changing its 64-byte length.
  flipped[10] ^= 1;
  // A wrong signature length fails on conversion before any verification, while a right-sized but
  // wrong signature fails the verification equation.
  const Case cases[] = {
      {"63-byte signature", msg, Bytes(sig.begin(), sig.end() - 1),
       "could not convert slice to array"},
      {"65-byte signature", msg, concat(sig, {0}), "could not convert slice to array"},
      {"other message", hex("73"), sig, "signature error: Verification equation was not satisfied"},
      {"altered signature", msg, flipped,
       "signature error: Verification equation was not satisfied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_signature(*vk, c.data, c.sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CryptoUtilsTest, PublicKeyDecompression) {
  struct Case {
    const char* name;
    Bytes key;
    bool ok;
  };
  // The all-zero and identity encodings decode successfully; only an encoding off the curve is
  // rejected.
  const Case cases[] = {
      {"valid key", hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), true},
      {"all zero (a point of order 4)", Bytes(32, 0), true},
      {"identity", concat(hex("01"), Bytes(31, 0)), true},
      {"not on the curve", concat(hex("02"), Bytes(31, 0)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyingKey::from_bytes(arr<32>(c.key));
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "signature error: Cannot decompress Edwards point");
    }
  }
}

TEST(PaddingTest, RoundsUpToTheStep) {
  struct Case {
    std::size_t total;
    uint16_t step;
    uint16_t padding;
  };
  // Each case rounds total up to the next multiple of step. 117 with step 64 gives 128, so padding
  // 11. 129 gives 192, so padding 63. 65536 with step 65535 gives 131070, so padding 65534. Steps
  // 0 and 1, and a total of 0, need no padding.
  const Case cases[] = {{0, 0, 0},     {117, 0, 0},       {117, 1, 0},
                        {117, 64, 11}, {128, 64, 0},      {129, 64, 63},
                        {0, 64, 0},    {1, 65535, 65534}, {65536, 65535, 65534}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " / " << c.step);
    EXPECT_EQ(calculate_padding_needed(c.total, c.step), c.padding);
  }
  // A request for zero bytes of padding yields an empty result.
  EXPECT_TRUE(generate_random_padding(0).empty());
  EXPECT_EQ(generate_random_padding(300).size(), 300u);
}

}  // namespace
}  // namespace vorn_common

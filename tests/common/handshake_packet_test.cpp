/*
 * Checks that a protocol message sealed with a handshake cipher round-trips, and that bad
 * datagrams are rejected with set messages. The cipher is built from a server's public signing
 * key. A datagram is a 12-byte random nonce followed by the ciphertext and a 16-byte tag, as the
 * seal helper lays out by hand. Decoding fails first on length, then on authentication, then on
 * protobuf decoding. Each failure has its own message, and the codec's text is kept as the cause.
 */
#include "common/handshake_packet.hpp"

#include <sodium.h>

#include <array>

#include <gtest/gtest.h>

#include "common/crypto_utils.hpp"
#include "common/padding_utils.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/sodium.hpp"

namespace vorn_common {
namespace {

using vorn_test::hex;

// Builds a DhServerExchange whose 32-byte and 64-byte fields encode to 102 bytes. Padding is then
// sized from that length plus 15 for the given step. With step 0 the first test case expects the
// envelope to stay at 102 bytes.
proto::Message dh_server(uint16_t padding_step) {
  proto::Message m{proto::DhServerExchange{Bytes(32, 1), Bytes(64, 2)}, {}};
  m.padding =
      generate_random_padding(calculate_padding_needed(proto::encoded_len(m) + 15, padding_step));
  return m;
}

// Each test gets a fresh server key, so ciphers from different tests never share a key.
class HandshakePacketTest : public testing::Test {
 protected:
  SigningKey server = SigningKey::generate();
  std::shared_ptr<const Cipher> cipher = create_handshake_cipher(server.public_key());
};

TEST_F(HandshakePacketTest, SealsAndOpens) {
  struct Case {
    uint16_t step;
    std::size_t envelope;
  };
  // 102 + 15 = 117 rounds up to 128 with step 64: 11 bytes of padding.
  for (const Case& c : {Case{0, 102}, Case{64, 115}}) {
    SCOPED_TRACE(c.step);
    const auto msg = dh_server(c.step);
    ASSERT_EQ(proto::encode(msg).size(), c.envelope);
    // The same message is sealed twice to show that the nonce, not the content, makes the
    // datagrams differ.
    auto a = encode_obfuscated_packet(*cipher, msg);
    auto b = encode_obfuscated_packet(*cipher, msg);
    ASSERT_TRUE(a && b);
    // 28 bytes of overhead is the 12-byte nonce plus the 16-byte tag.
    EXPECT_EQ(a->size(), c.envelope + 28);
    EXPECT_EQ(b->size(), a->size());
    EXPECT_NE(a->to_vector(), b->to_vector());  // fresh nonce each time
    auto back = decode_obfuscated_packet(*cipher, a->span());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, msg);
  }
}

TEST_F(HandshakePacketTest, Failures) {
  // Seals an arbitrary plaintext without the encoder, so that the decoder can be fed payloads the
  // encoder would never produce.
  auto seal = [&](const Bytes& plain) {
    Bytes out(12 + plain.size() + 16);
    randombytes_buf(out.data(), 12);
    EXPECT_TRUE(cipher->seal(Cipher::Nonce(out.data(), 12), plain, std::span(out).subspan(12)));
    return out;
  };

  // Nonce and the tag of an empty plaintext: the smallest valid datagram.
  auto empty = decode_obfuscated_packet(*cipher, seal({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, proto::Message{});

  // A well-formed datagram under a different server's key, which must fail authentication rather
  // than decode as garbage.
  const auto other = create_handshake_cipher(SigningKey::generate().public_key());
  const Bytes foreign = encode_obfuscated_packet(*other, dh_server(0))->to_vector();

  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;
  };
  // 27 bytes is one short of nonce plus tag, so it fails on length before decryption. 28 zero
  // bytes pass the length check and fail on the tag.
  const Case cases[] = {
      {"27 bytes", Bytes(27, 0), "Packet too short"},
      {"28 random bytes", Bytes(28, 0), "Decryption failed"},
      {"another server's key", foreign, "Decryption failed"},
      {"not an envelope", seal(hex("ff")), "Failed to decode Protobuf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_obfuscated_packet(*cipher, c.datagram);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The codec's own description survives as the cause.
  auto r = decode_obfuscated_packet(*cipher, seal(hex("ff")));
  // The top-level message stays generic, while the protobuf codec's own error is chained as its
  // cause.
  ASSERT_TRUE(!r && r.error().cause() != nullptr);
  EXPECT_EQ(r.error().cause()->message(), "failed to decode Protobuf message: invalid varint");
}

}  // namespace
}  // namespace vorn_common

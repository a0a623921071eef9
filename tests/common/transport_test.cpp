/*
 * Tests sealing and opening of datagrams. wrap_packet writes a 4-byte prefix and an 8-byte
 * sequence in clear, and these together serve as the 12-byte nonce. It then encrypts the sequence
 * again, a 2-byte big-endian payload length, the payload and zero padding, and appends a 16-byte
 * tag. unwrap_packet_in_place decrypts inside the caller's buffer and unwrap_packet returns a
 * separate result. open_both runs both on every input so their outputs and error codes can be
 * compared.
 */
#include "common/transport.hpp"

#include <array>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/hex.hpp"
#include "tests/support/sodium.hpp"

namespace vorn_common {
namespace {

using vorn_test::hex;

constexpr std::array<uint8_t, 4> kPrefix = {0xde, 0xad, 0xbe, 0xef};
constexpr uint64_t kSeq = 0x0102030405060708;

Bytes payload_of(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

class TransportTest : public testing::Test {
 protected:
  // A datagram whose sealed plaintext is whatever the test says.
  Bytes craft(const Bytes& plaintext) const {
    // Writes the header for kPrefix and kSeq and seals any plaintext behind it. This builds
    // authentic datagrams with contents wrap_packet would never produce.
    Bytes out = hex("de ad be ef 01 02 03 04 05 06 07 08");
    // 12 header bytes, then ciphertext as long as the plaintext, then 16 tag bytes.
    out.resize(12 + plaintext.size() + 16);
    EXPECT_TRUE(cipher.seal(Cipher::Nonce(out.data(), 12), plaintext, std::span(out).subspan(12)));
    return out;
  }

  // Both openers on the same input; they must agree on valid datagrams.
  struct Opened {
    std::optional<Bytes> in_place;
    UnwrapError in_place_error{};
    std::optional<Bytes> copied;
    UnwrapError copied_error{};
  };
  Opened open_both(const Bytes& datagram) const {
    Opened o;
    // In-place decryption works on a copy, so the original stays available for the unchanged check
    // and for the copying path.
    Bytes buf = datagram;
    if (auto r = unwrap_packet_in_place(cipher, buf)) {
      o.in_place = Bytes(r->begin(), r->end());
    } else {
      o.in_place_error = r.error();
      // Only an authentic datagram may be decrypted where it lies.
      if (r.error() == UnwrapError::PacketTooShort || r.error() == UnwrapError::DecryptionFailed) {
        EXPECT_EQ(buf, datagram) << "a refused datagram was changed";
      }
    }
    if (auto r = unwrap_packet(cipher, datagram)) {
      o.copied = r->to_vector();
    } else {
      o.copied_error = r.error();
    }
    return o;
  }

  Cipher cipher{std::array<uint8_t, 32>{9, 8, 7}};
};

TEST_F(TransportTest, WrapsAndUnwraps) {
  struct Case {
    std::size_t payload;
    uint16_t padding;
    std::size_t size;
  };
  // Sizes add up as 12 header + 8 sequence + 2 length + payload + padding + 16 tag. A 0-byte
  // payload gives 38, and 100 bytes with 12 padding gives 12 + 10 + 100 + 12 + 16 = 150.
  for (const Case& c :
       {Case{0, 0, 38}, Case{100, 12, 150}, Case{1400, 0, 1438}, Case{1, 65535, 65574}}) {
    SCOPED_TRACE(c.payload);
    const Bytes payload = payload_of(c.payload);
    auto wrapped = wrap_packet(cipher, kPrefix, kSeq, payload, c.padding);
    ASSERT_TRUE(wrapped);
    const Bytes d = wrapped->to_vector();
    ASSERT_EQ(d.size(), c.size);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 12), hex("de ad be ef 01 02 03 04 05 06 07 08"));

    // Inside: the sequence again, the length, the payload, then zeros.
    auto plain = cipher.decrypt(ByteView(d).first(12), ByteView(d).subspan(12));
    ASSERT_TRUE(plain);
    Bytes expected = hex("01 02 03 04 05 06 07 08");
    expected.push_back(static_cast<uint8_t>(c.payload >> 8));
    expected.push_back(static_cast<uint8_t>(c.payload));
    expected.insert(expected.end(), payload.begin(), payload.end());
    expected.resize(expected.size() + c.padding, 0);
    EXPECT_EQ(plain->to_vector(), expected);

    auto o = open_both(d);
    ASSERT_TRUE(o.in_place && o.copied);
    EXPECT_EQ(*o.in_place, payload);
    EXPECT_EQ(*o.copied, payload);
  }
}

TEST_F(TransportTest, EveryAlteredByteIsRefused) {
  // Flipping a bit anywhere, header included, must fail authentication, since the header is the
  // nonce.
  const Bytes d = wrap_packet(cipher, kPrefix, kSeq, payload_of(100), 12)->to_vector();
  for (std::size_t i = 0; i < d.size(); ++i) {
    Bytes bad = d;
    bad[i] ^= 0x40;
    auto o = open_both(bad);
    ASSERT_FALSE(o.in_place || o.copied) << "byte " << i;
    ASSERT_EQ(o.in_place_error, UnwrapError::DecryptionFailed) << "byte " << i;
    ASSERT_EQ(o.copied_error, UnwrapError::DecryptionFailed) << "byte " << i;
  }
}

TEST_F(TransportTest, MalformedDatagrams) {
  Bytes over_length = hex("00 00 00 00 00 00 00 00 00 05 aa bb cc dd");  // says 5, holds 4
  Bytes exact_length = hex("00 00 00 00 00 00 00 00 00 04 aa bb cc dd");
  struct Case {
    const char* name;
    Bytes datagram;
    UnwrapError in_place;
    UnwrapError copied;
  };
  // The in-place path calls anything under 28 bytes (header plus tag) too short. The copying path
  // calls only 12 bytes or fewer too short and reports 13 to 27 bytes as failed decryption.
  // Plaintexts under 10 bytes (sequence plus length) get a header error whose code differs between
  // the paths.
  const Case cases[] = {
      {"12 bytes", Bytes(12, 0), UnwrapError::PacketTooShort, UnwrapError::PacketTooShort},
      {"13 bytes", Bytes(13, 0), UnwrapError::PacketTooShort, UnwrapError::DecryptionFailed},
      {"27 bytes", Bytes(27, 0), UnwrapError::PacketTooShort, UnwrapError::DecryptionFailed},
      {"28 bytes of noise", Bytes(28, 0), UnwrapError::DecryptionFailed,
       UnwrapError::DecryptionFailed},
      {"empty plaintext", craft({}), UnwrapError::PayloadTooShortHeader,
       UnwrapError::PayloadTooShort},
      {"4-byte plaintext", craft(hex("00 01 02 03")), UnwrapError::PayloadTooShortHeader,
       UnwrapError::PayloadTooShort},
      {"length past the plaintext", craft(over_length), UnwrapError::MalformedLength,
       UnwrapError::MalformedLength},
      {"9-byte plaintext", craft(Bytes(9, 0xff)), UnwrapError::PayloadTooShortHeader,
       UnwrapError::PayloadTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = open_both(c.datagram);
    ASSERT_FALSE(o.in_place || o.copied);
    EXPECT_EQ(o.in_place_error, c.in_place);
    EXPECT_EQ(o.copied_error, c.copied);
  }

  // A length equal to the remaining plaintext is accepted. The inner sequence here is zero rather
  // than the header's and still passes, so it is not compared with the header.
  auto exact = open_both(craft(exact_length));
  ASSERT_TRUE(exact.in_place && exact.copied);
  EXPECT_EQ(*exact.in_place, hex("aa bb cc dd"));
  EXPECT_EQ(*exact.copied, hex("aa bb cc dd"));
  // Trailing bytes after the announced payload are padding, whatever they hold.
  auto padded = open_both(craft(hex("00 00 00 00 00 00 00 00 00 01 aa ff ff")));
  ASSERT_TRUE(padded.in_place && padded.copied);
  EXPECT_EQ(*padded.copied, hex("aa"));
}

// Each error has a fixed message text.
TEST(UnwrapErrorTest, Texts) {
  EXPECT_EQ(to_string(UnwrapError::PacketTooShort), "Packet too short");
  EXPECT_EQ(to_string(UnwrapError::PayloadTooShortHeader), "Payload too short (header missing)");
  EXPECT_EQ(to_string(UnwrapError::PayloadTooShort), "Payload too short");
  EXPECT_EQ(to_string(UnwrapError::MalformedLength), "Malformed packet length");
  EXPECT_EQ(to_string(UnwrapError::DecryptionFailed), "Decryption failed");
}

}  // namespace
}  // namespace vorn_common

/*
 * Tests the Protobuf wire codec for Message. Hand-built byte strings check encode, encoded_len and
 * decode in both directions. Decode is also checked for the wire-format merge rules, its nesting
 * limit and the exact error text for malformed input. When protoc is installed, encode's output is
 * compared with it byte for byte. Table-driven cases run in loops under SCOPED_TRACE, so a failure
 * names its case; seq and cat build the expected bytes, and dh_server and full_auth_response build
 * the messages that several tables share.
 */
#include "common/proto.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/hex.hpp"
#include "tests/support/process.hpp"

namespace vorn_common::proto {
namespace {

using vorn_test::hex;

// Returns n bytes counting up from first and wrapping past 255, e.g. seq(3, 0xfe) is fe ff 00;
// distinct fills let a misplaced field show up in a byte diff.
Bytes seq(std::size_t n, uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// Joins the parts in order, so expected wire bytes can mix hex text with generated runs.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every other AuthResponse field keeps its default, and the encoder leaves default fields off the
// wire, so only the mtu key and value are written.
AuthResponse mtu_only(int32_t mtu) {
  AuthResponse r;
  r.mtu = mtu;
  return r;
}

AuthResponse ip_only(std::string ip) {
  AuthResponse r;
  r.ip = std::move(ip);
  return r;
}

// The public key is 32 bytes from 0x10 and the signature 64 bytes from 0x80; with the default
// empty padding, no padding field is written.
Message dh_server(Bytes padding = {}) {
  return Message{DhServerExchange{seq(32, 0x10), seq(64, 0x80)}, std::move(padding)};
}

// Sets all seven AuthResponse fields to non-default values, so one layout case covers every field
// number in ascending order.
Message full_auth_response() {
  return Message{
      AuthResponse{"10.0.0.7", "255.255.255.0", "10.0.0.1", 1400,
                   "AAECAwQFBgcICQoLDA0ODw==", Bytes{1, 2, 3, 4}, Bytes{'P', 'E', 'M', '\n'}},
      {}};
}

TEST(ProtoEncodeTest, ByteLayout) {
  struct Case {
    const char* name;
    Message msg;
    Bytes wire;
  };
  // In the first case, 12 is Message field 2 with wire type 2 ((2 << 3) | 2), and 64 is its length
  // 100 = (2 + 32) + (2 + 64); with the outer key and length that gives 102 bytes. Varints carry 7
  // bits per byte, low bits first: mtu 1400 = 0x578 becomes f8 0a, and a 200-byte padding length
  // becomes c8 01. An int32 of -1 is written as a ten-byte 64-bit varint, so its content length is
  // 0b: one key byte plus ten.
  const Case cases[] = {
      {.name = "DhServerExchange without padding is 102 bytes",
       .msg = dh_server(),
       .wire = cat({hex("12 64 0a 20"), seq(32, 0x10), hex("12 40"), seq(64, 0x80)})},
      {.name = "padding comes last",
       .msg = dh_server(Bytes{0xaa, 0xbb, 0xcc}),
       .wire = cat({hex("12 64 0a 20"), seq(32, 0x10), hex("12 40"), seq(64, 0x80),
                    hex("3a 03 aa bb cc")})},
      {.name = "empty content is still written", .msg = {AuthRequest{}, {}}, .wire = hex("2a 00")},
      {.name = "mtu 1400", .msg = {mtu_only(1400), {}}, .wire = hex("32 03 20 f8 0a")},
      {.name = "negative mtu is sign-extended",
       .msg = {mtu_only(-1), {}},
       .wire = hex("32 0b 20 ff ff ff ff ff ff ff ff ff 01")},
      {.name = "mtu 0 is omitted", .msg = {ip_only("a"), {}}, .wire = hex("32 03 0a 01 61")},
      {.name = "nothing at all", .msg = {}, .wire = {}},
      {.name = "padding only", .msg = {{}, Bytes{1, 2}}, .wire = hex("3a 02 01 02")},
      {.name = "fields in ascending order",
       .msg = full_auth_response(),
       .wire =
           cat({hex("32 4c 0a 08"), Bytes{'1', '0', '.', '0', '.', '0', '.', '7'}, hex("12 0d"),
                Bytes{'2', '5', '5', '.', '2', '5', '5', '.', '2', '5', '5', '.', '0'},
                hex("1a 08"), Bytes{'1', '0', '.', '0', '.', '0', '.', '1'}, hex("20 f8 0a 2a 18"),
                Bytes{'A', 'A', 'E', 'C', 'A', 'w', 'Q', 'F', 'B', 'g', 'c', 'I',
                      'C', 'Q', 'o', 'L', 'D', 'A', '0', 'O', 'D', 'w', '=', '='},
                hex("32 04 01 02 03 04 3a 04 50 45 4d 0a")})},
      {.name = "long padding takes a two-byte length",
       .msg = {EncryptedAuthRequest{Bytes{9}, {}}, Bytes(200, 0)},
       .wire = cat({hex("1a 03 0a 01 09 3a c8 01"), Bytes(200, 0)})},
  };
  // Each case must hold both ways: encode yields exactly wire, encoded_len matches its size, and
  // decoding wire gives back msg.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.msg), c.wire);
    EXPECT_EQ(encoded_len(c.msg), c.wire.size());
    auto back = decode(c.wire);
    // ASSERT ends the whole test on a failed decode, because the dereference below would be
    // invalid.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.msg);
  }
  EXPECT_EQ(encode(dh_server()).size(), 102u);
}

TEST(ProtoDecodeTest, MergeRules) {
  // Built from encoder output and decoded after the table, so the canonical order (content before
  // padding) is checked alongside the reordered case.
  const Bytes canonical = encode(dh_server(Bytes{7, 7}));
  struct Case {
    const char* name;
    Bytes wire;
    Message expected;
  };
  // Decoding follows Protobuf merge rules. Unknown fields of any wire type are skipped, and a
  // field seen twice keeps its last value. A second occurrence of the same oneof alternative
  // merges field by field, while a different alternative replaces it, even when empty. The mtu
  // varint is cut to its low 32 bits, so 2^32 + 5 gives 5 and 0xffffffff gives -1.
  const Case cases[] = {
      {.name = "empty buffer", .wire = {}, .expected = {}},
      {.name = "padding before content",
       .wire = cat({hex("3a 02 07 07 12 64 0a 20"), seq(32, 0x10), hex("12 40"), seq(64, 0x80)}),
       .expected = dh_server(Bytes{7, 7})},
      {.name = "unknown fields of every wire type, outside and inside",
       .wire = cat({hex("40 96 01"),                          // 8: varint
                    hex("49 01 02 03 04 05 06 07 08"),        // 9: fixed64
                    hex("52 02 ff ff"),                       // 10: bytes
                    hex("5b 08 01 63 64 5c"),                 // 11: group holding a group
                    hex("65 01 02 03 04"),                    // 12: fixed32
                    hex("2a 09 0a 01 41 f8 07 01 7a 01 00"),  // AuthRequest + 127, 15
                    hex("80 80 80 80 0f 00")}),               // field 0x1e000000
       .expected = {AuthRequest{"A"}, {}}},
      {.name = "last value of a field wins",
       .wire = hex("3a 01 01 3a 01 02 2a 06 0a 01 61 0a 01 62"),
       .expected = {AuthRequest{"b"}, Bytes{2}}},
      {.name = "same alternative merges",
       .wire = hex("0a 03 0a 01 01 0a 03 1a 01 03 0a 03 12 01 02"),
       .expected = {DhClientExchange{Bytes{1}, Bytes{2}, Bytes{3}}, {}}},
      {.name = "another alternative replaces",
       .wire = hex("0a 03 0a 01 01 2a 03 0a 01 61"),
       .expected = {AuthRequest{"a"}, {}}},
      {.name = "empty alternative still replaces",
       .wire = hex("2a 03 0a 01 61 32 00"),
       .expected = {AuthResponse{}, {}}},
      {.name = "mtu keeps the low 32 bits",
       .wire = hex("32 06 20 85 80 80 80 10"),  // 2^32 + 5
       .expected = {mtu_only(5), {}}},
      {.name = "mtu of 0xffffffff is -1",
       .wire = hex("32 06 20 ff ff ff ff 0f"),
       .expected = {mtu_only(-1), {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.wire);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
  auto r = decode(canonical);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dh_server(Bytes{7, 7}));
}

// Nests depth groups of field 8: depth start tags, then as many end tags 0x44 ((8 << 3) | 4), each
// end closing the innermost open group.
Bytes groups(int depth) {
  Bytes out(static_cast<std::size_t>(depth), 0x43);  // field 8, start group
  out.insert(out.end(), static_cast<std::size_t>(depth), 0x44);
  return out;
}

// The top level accepts 100 nested groups and rejects 101. Inside Message.content the embedded
// message counts as one level, so 99 groups pass there and 100 fail, and that error carries the
// field path.
TEST(ProtoDecodeTest, NestingLimit) {
  EXPECT_TRUE(decode(groups(100)));
  auto deep = decode(groups(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "failed to decode Protobuf message: recursion limit reached");

  // Wraps the groups as Message field 1 with a two-byte length varint; for 99 groups the body is
  // 198 bytes, written c6 01. This form holds only for bodies from 128 to 16383 bytes.
  auto in_content = [](int depth) {
    Bytes body = groups(depth);
    return cat(
        {hex("0a"),
         Bytes{static_cast<uint8_t>(body.size() | 0x80), static_cast<uint8_t>(body.size() >> 7)},
         body});
  };
  EXPECT_TRUE(decode(in_content(99)));
  auto r = decode(in_content(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "failed to decode Protobuf message: Message.content: recursion limit reached");
}

TEST(ProtoDecodeTest, MalformedInputs) {
  struct Case {
    const char* name;
    const char* wire;
    const char* error;  // after "failed to decode Protobuf message: "
  };
  // Each error carries the path of the failing field, innermost first, then its enclosing
  // Message.content, as in AuthResponse.mtu: Message.content:. A varint may have at most ten
  // bytes, the tenth holding only bit 63, and a key must fit in 32 bits. Decoding stops at the
  // first error, even after good fields.
  const Case cases[] = {
      {"truncated key", "80", "invalid varint"},
      {"truncated length", "3a", "Message.padding: invalid varint"},
      {"eleven-byte varint", "ff ff ff ff ff ff ff ff ff ff 01", "invalid varint"},
      {"tenth varint byte above 1", "ff ff ff ff ff ff ff ff ff 02", "invalid varint"},
      {"key above 32 bits", "80 80 80 80 10", "invalid key value: 4294967296"},
      {"wire type 6", "0e", "invalid wire type value: 6"},
      {"wire type 7", "3f", "invalid wire type value: 7"},
      {"field number 0", "02 00", "invalid tag value: 0"},
      {"content as varint", "08 01",
       "Message.content: invalid wire type: Varint (expected LengthDelimited)"},
      {"padding as fixed32", "3d 00 00 00 00",
       "Message.padding: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"content as end group", "0c",
       "Message.content: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"mtu as bytes", "32 02 22 00",
       "AuthResponse.mtu: Message.content: invalid wire type: LengthDelimited (expected Varint)"},
      {"inner bytes as fixed64", "0a 09 09 00 00 00 00 00 00 00 00",
       "DhClientExchange.public_key: Message.content: invalid wire type: SixtyFourBit (expected "
       "LengthDelimited)"},
      {"padding longer than the buffer", "3a 05 00", "Message.padding: buffer underflow"},
      {"content longer than the buffer", "12 05 00", "Message.content: buffer underflow"},
      {"inner field past its message", "0a 02 0a 03 00 00 00",
       "Message.content: delimited length exceeded"},
      {"inner field past the buffer", "1a 02 12 05",
       "EncryptedAuthRequest.nonce: Message.content: buffer underflow"},
      {"truncated inner key", "22 01 80", "Message.content: invalid varint"},
      {"unknown fixed64 truncated", "41 00 00", "buffer underflow"},
      {"unknown bytes truncated", "42 02 00", "buffer underflow"},
      {"stray end group", "44", "unexpected end group tag"},
      {"mismatched end group", "43 4c", "unexpected end group tag"},
      {"unterminated group", "43 40 01", "invalid varint"},
      {"string not UTF-8", "2a 03 0a 01 ff",
       "AuthRequest.client_id: Message.content: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in a string", "32 05 2a 03 ed a0 80",
       "AuthResponse.session_id: Message.content: invalid string value: data is not UTF-8 "
       "encoded"},
      {"error after a good field", "3a 01 00 2a 01", "Message.content: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(hex(c.wire));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("failed to decode Protobuf message: ") + c.error);
  }
}

// protoc is an independent oracle for the layout; its text format is enough.
std::string text_bytes(const Bytes& b) {
  // Escapes every byte as \xNN, so protoc's text format reproduces any byte value exactly,
  // including quotes and non-UTF-8 data.
  std::string out = "\"";
  for (uint8_t c : b) out += fmt::format("\\x{:02x}", c);
  return out + "\"";
}

TEST(ProtoEncodeTest, AgreesWithProtoc) {
  const char* src = std::getenv("VORN_SOURCE_DIR");
  // The test needs VORN_SOURCE_DIR, whose proto directory holds vorn.proto, and an executable
  // /usr/bin/protoc; without either it is skipped, not failed.
  if (src == nullptr || access("/usr/bin/protoc", X_OK) != 0) {
    GTEST_SKIP() << "protoc or VORN_SOURCE_DIR not available";
  }
  struct Case {
    Message msg;
    std::string text;
  };
  const Bytes pad = seq(13, 0xf0);
  // Cases written by hand in protoc text format cover a 300-byte field needing a two-byte length,
  // a negative mtu and an empty alternative.
  const Case cases[] = {
      {dh_server(pad), "dh_server_exchange { public_key: " + text_bytes(seq(32, 0x10)) +
                           " server_signed_dh_key: " + text_bytes(seq(64, 0x80)) +
                           " } padding: " + text_bytes(pad)},
      {{DhClientExchange{seq(32, 1), seq(64, 2), seq(32, 3)}, {}},
       "dh_client_exchange { public_key: " + text_bytes(seq(32, 1)) + " client_signed_dh_key: " +
           text_bytes(seq(64, 2)) + " client_public_key: " + text_bytes(seq(32, 3)) + " }"},
      {{EncryptedAuthResponse{seq(300, 9), seq(12, 0)}, Bytes{0}},
       "encrypted_auth_response { ciphertext: " + text_bytes(seq(300, 9)) +
           " nonce: " + text_bytes(seq(12, 0)) + " } padding: \"\\x00\""},
      {full_auth_response(),
       "auth_response { ip: \"10.0.0.7\" netmask: \"255.255.255.0\" gateway: \"10.0.0.1\" mtu: "
       "1400 session_id: \"AAECAwQFBgcICQoLDA0ODw==\" nonce_prefix: \"\\x01\\x02\\x03\\x04\" "
       "quic_cert: \"PEM\\n\" }"},
      {{mtu_only(-2), {}}, "auth_response { mtu: -2 }"},
      {{AuthRequest{}, {}}, "auth_request { }"},
  };
  // The pid in the directory name keeps concurrent runs of the test binary from sharing files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vorn_proto_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto file = dir / ("msg" + std::to_string(i++) + ".txt");
    std::ofstream(file) << c.text;
    // protoc --encode reads vorn.Message text on stdin and writes its binary form to stdout; a
    // nonzero exit fails the case with protoc's stderr, and the output must equal encode's byte
    // for byte.
    auto r = vorn_test::run_process(
        {"/bin/sh", "-c",
         fmt::format("exec /usr/bin/protoc --encode=vorn.Message -I'{}/proto' vorn.proto < '{}'",
                     src, file.string())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(encode(c.msg), Bytes(r.out.begin(), r.out.end()));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn_common::proto

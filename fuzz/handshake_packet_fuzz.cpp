// Handshake datagrams. Raw input mostly stops at the tag check, so the input is
// also sealed under the handshake key to drive the envelope decoder behind it.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/crypto_utils.hpp"
#include "common/handshake_packet.hpp"

using namespace vorn_common;

namespace {

const Cipher& handshake_cipher() {
  static const auto cipher = [] {
    if (sodium_init() < 0) __builtin_trap();
    return create_handshake_cipher(std::array<uint8_t, 32>{1, 2, 3});
  }();
  return *cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Cipher& cipher = handshake_cipher();
  const ByteView input(data, size);

  auto raw = decode_obfuscated_packet(cipher, input);
  if (raw && size < kHandshakeOverhead) __builtin_trap();

  Bytes sealed(size + kHandshakeOverhead);
  if (!cipher.seal(Cipher::Nonce(sealed.data(), Cipher::kNonceSize), input,
                   std::span(sealed).subspan(Cipher::kNonceSize))) {
    __builtin_trap();
  }
  auto msg = decode_obfuscated_packet(cipher, sealed);
  if (msg.has_value() != proto::decode(input).has_value()) __builtin_trap();
  if (msg) {
    auto again = encode_obfuscated_packet(cipher, *msg);
    if (!again) __builtin_trap();
    auto back = decode_obfuscated_packet(cipher, again->span());
    if (!back || !(*back == *msg)) __builtin_trap();
  } else if (msg.error().message() != "Failed to decode Protobuf" ||
             msg.error().cause() == nullptr) {
    __builtin_trap();
  }
  return 0;
}

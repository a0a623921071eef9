// Session datagrams through both openers. The first byte picks how the rest is
// used: as a received datagram, as a plaintext sealed by hand (to reach the
// inner header checks), or as a payload that must survive wrap and unwrap.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/transport.hpp"

using namespace vorn_common;

namespace {

constexpr std::array<uint8_t, 4> kPrefix = {0x10, 0x20, 0x30, 0x40};

const Cipher& session_cipher() {
  static const bool ready = sodium_init() >= 0;
  static const Cipher cipher(std::array<uint8_t, 32>{7, 7, 7});
  if (!ready) __builtin_trap();
  return cipher;
}

// Both openers must accept the same datagrams, return the same payload, and
// fail for corresponding reasons; a refused datagram stays untouched.
void open_both(const Cipher& cipher, ByteView datagram) {
  Bytes buf(datagram.begin(), datagram.end());
  auto in_place = unwrap_packet_in_place(cipher, buf);
  auto copied = unwrap_packet(cipher, datagram);
  if (in_place.has_value() != copied.has_value()) __builtin_trap();
  if (in_place) {
    if (in_place->size() != copied->size() ||
        (!copied->empty() && std::memcmp(in_place->data(), copied->data(), copied->size()) != 0)) {
      __builtin_trap();
    }
    return;
  }
  const UnwrapError a = in_place.error();
  const UnwrapError b = copied.error();
  switch (a) {
    case UnwrapError::PacketTooShort:
      if (b != UnwrapError::PacketTooShort && b != UnwrapError::DecryptionFailed) __builtin_trap();
      break;
    case UnwrapError::PayloadTooShortHeader:
      if (b != UnwrapError::PayloadTooShort) __builtin_trap();
      break;
    default:
      if (a != b) __builtin_trap();
  }
  if ((a == UnwrapError::PacketTooShort || a == UnwrapError::DecryptionFailed) &&
      !std::equal(buf.begin(), buf.end(), datagram.begin())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Cipher& cipher = session_cipher();
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      open_both(cipher, rest);
      break;
    case 1: {
      Bytes d(kClearHeaderSize + rest.size() + Cipher::kTagSize);
      std::memcpy(d.data(), kPrefix.data(), kPrefix.size());
      if (!cipher.seal(Cipher::Nonce(d.data(), kClearHeaderSize), rest,
                       std::span(d).subspan(kClearHeaderSize))) {
        __builtin_trap();
      }
      open_both(cipher, d);
      break;
    }
    default: {
      if (rest.size() < 2) return 0;
      const auto padding = static_cast<uint16_t>(rest[0] << 8 | rest[1]);
      const ByteView payload = rest.subspan(2);
      auto d = wrap_packet(cipher, kPrefix, size, payload, padding);
      if (!d || d->size() != payload.size() + padding + kSessionOverhead) __builtin_trap();
      auto back = unwrap_packet(cipher, d->span());
      if (!back || !std::equal(back->begin(), back->end(), payload.begin(), payload.end())) {
        __builtin_trap();
      }
      open_both(cipher, d->span());
    }
  }
  return 0;
}

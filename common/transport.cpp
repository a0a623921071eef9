/*
 * Seals and opens datagrams that start with a clear header (a nonce prefix, then a big-endian
 * 64-bit sequence). The whole clear header serves as the cipher nonce. An encrypted body follows,
 * made of an inner header, the payload, zero padding and the tag. The inner header repeats the
 * sequence and carries the payload length at offset 8, so padding is dropped after decryption.
 * wrap_packet writes everything into one buffer; unwrap_packet_in_place decrypts inside the
 * caller's buffer and returns a view into it, while unwrap_packet leaves its input as it is.
 */
#include "common/transport.hpp"

#include <cstring>

namespace vorn_common {
namespace {

// Fills from the last byte backwards: for example, 0x0102 becomes 00 00 00 00 00 00 01 02.
void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

Cipher::Nonce nonce_of(const uint8_t* datagram) {
  return Cipher::Nonce(datagram, kClearHeaderSize);
}

}  // namespace

std::string_view to_string(UnwrapError e) {
  switch (e) {
    case UnwrapError::PacketTooShort:
      return "Packet too short";
    case UnwrapError::PayloadTooShortHeader:
      return "Payload too short (header missing)";
    case UnwrapError::PayloadTooShort:
      return "Payload too short";
    case UnwrapError::MalformedLength:
      return "Malformed packet length";
    case UnwrapError::DecryptionFailed:
      // DecryptionFailed, and any value outside the enum, reach the final return.
      break;
  }
  return "Decryption failed";
}

Result<Packet, EncryptionError> wrap_packet(const Cipher& cipher,
                                            std::span<const uint8_t, kPrefixSize> nonce_prefix,
                                            uint64_t sequence, ByteView payload,
                                            uint16_t padding_size) {
  using R = Result<Packet, EncryptionError>;
  const std::size_t plain_len = kInnerHeaderSize + payload.size() + padding_size;
  // Checked before the buffer is built, so a request that is too large allocates nothing.
  if (plain_len >= Cipher::kMaxPlaintext) return R::failure(EncryptionError::EncryptionFailed);
  bool ok = false;
  // The plaintext is laid out in the output buffer itself and sealed in place,
  // so a datagram costs exactly one allocation.
  Packet out =
      Packet::build(kClearHeaderSize + plain_len + Cipher::kTagSize, [&](std::span<uint8_t> buf) {
        uint8_t* p = buf.data();
        std::memcpy(p, nonce_prefix.data(), kPrefixSize);
        store_be64(p + kPrefixSize, sequence);
        uint8_t* plain = p + kClearHeaderSize;
        // The sequence inside the ciphertext is copied from the clear header just written, so the
        // two always agree.
        std::memcpy(plain, p + kPrefixSize, 8);
        plain[8] = static_cast<uint8_t>(payload.size() >> 8);
        plain[9] = static_cast<uint8_t>(payload.size());
        if (!payload.empty()) {
          std::memcpy(plain + kInnerHeaderSize, payload.data(), payload.size());
        }
        std::memset(plain + kInnerHeaderSize + payload.size(), 0, padding_size);
        // The nonce is taken from the clear header already in the buffer, and the ciphertext with
        // its tag is written directly after it.
        ok = cipher.seal(nonce_of(p), ByteView(plain, plain_len), buf.subspan(kClearHeaderSize))
                 .has_value();
      });
  if (!ok) return R::failure(EncryptionError::EncryptionFailed);
  return out;
}

Result<std::span<uint8_t>, UnwrapError> unwrap_packet_in_place(const Cipher& cipher,
                                                               std::span<uint8_t> buf) {
  using R = Result<std::span<uint8_t>, UnwrapError>;
  if (buf.size() < kClearHeaderSize + Cipher::kTagSize) {
    return R::failure(UnwrapError::PacketTooShort);
  }
  // Decryption overwrites the ciphertext, so after success the buffer holds plaintext instead of
  // the sealed bytes.
  if (!cipher.open_in_place(nonce_of(buf.data()), buf.subspan(kClearHeaderSize))) {
    return R::failure(UnwrapError::DecryptionFailed);
  }
  auto plain = buf.subspan(kClearHeaderSize, buf.size() - kClearHeaderSize - Cipher::kTagSize);
  if (plain.size() < kInnerHeaderSize) return R::failure(UnwrapError::PayloadTooShortHeader);
  const std::size_t len = load_be16(plain.data() + 8);
  // The decrypted length field is checked against the body size rather than trusted; bytes after
  // the stated length are padding and the subspan leaves them out.
  if (kInnerHeaderSize + len > plain.size()) return R::failure(UnwrapError::MalformedLength);
  return plain.subspan(kInnerHeaderSize, len);
}

Result<Packet, UnwrapError> unwrap_packet(const Cipher& cipher, ByteView raw) {
  using R = Result<Packet, UnwrapError>;
  // The check uses <= rather than <, because a datagram holding only the clear header has no
  // ciphertext to open.
  if (raw.size() <= kClearHeaderSize) return R::failure(UnwrapError::PacketTooShort);
  auto plain = cipher.decrypt(raw.first(kClearHeaderSize), raw.subspan(kClearHeaderSize));
  if (!plain) return R::failure(UnwrapError::DecryptionFailed);
  if (plain->size() < kInnerHeaderSize) return R::failure(UnwrapError::PayloadTooShort);
  const std::size_t len = load_be16(plain->data() + 8);
  if (len > plain->size() - kInnerHeaderSize) return R::failure(UnwrapError::MalformedLength);
  return plain->slice(kInnerHeaderSize, len);
}

}  // namespace vorn_common

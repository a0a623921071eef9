// Session datagrams: what every unit of traffic travels in once a session
// exists.
//
//   prefix (4) | sequence (8, BE) | sealed[ sequence (8, BE) | L (2, BE) | payload (L) | zeros (P)
//   ] | tag (16)
//
// Prefix and sequence together are the AEAD nonce, so the clear header is bound
// without associated data. The prefix names the session; the inner sequence and
// the padding are ignored on receipt, and there is no replay window here. Nonce
// uniqueness is the caller's: one fetch-and-add on the session counter per
// datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/encryption.hpp"
#include "common/packet.hpp"
#include "common/result.hpp"

namespace vorn_common {

inline constexpr std::size_t kPrefixSize = 4;
inline constexpr std::size_t kClearHeaderSize = kPrefixSize + 8;
inline constexpr std::size_t kInnerHeaderSize = 8 + 2;
inline constexpr std::size_t kSessionOverhead =
    kClearHeaderSize + kInnerHeaderSize + Cipher::kTagSize;
static_assert(kClearHeaderSize == Cipher::kNonceSize);
static_assert(kSessionOverhead == 38);

enum class UnwrapError {
  PacketTooShort,
  PayloadTooShortHeader,
  PayloadTooShort,
  MalformedLength,
  DecryptionFailed,
};

// "Packet too short", "Payload too short (header missing)", "Payload too
// short", "Malformed packet length", "Decryption failed".
std::string_view to_string(UnwrapError e);

// Seals `payload` followed by `padding_size` zero bytes into one new buffer of
// payload.size() + padding_size + 38 bytes, encrypting straight into it.
// Payloads must be shorter than 64 KiB: the length field keeps the low 16 bits.
Result<Packet, EncryptionError> wrap_packet(const Cipher& cipher,
                                            std::span<const uint8_t, kPrefixSize> nonce_prefix,
                                            uint64_t sequence, ByteView payload,
                                            uint16_t padding_size);

// Opens a received datagram where it lies and returns its payload as a view
// into `buf`. The tag is verified before anything is decrypted: on
// PacketTooShort and DecryptionFailed `buf` is exactly as received.
Result<std::span<uint8_t>, UnwrapError> unwrap_packet_in_place(const Cipher& cipher,
                                                               std::span<uint8_t> buf);

// Opens a datagram into a new buffer; accepts exactly what the in-place form
// accepts, with the short-input errors named differently (13 to 27 bytes fail
// decryption; a short plaintext is PayloadTooShort).
Result<Packet, UnwrapError> unwrap_packet(const Cipher& cipher, ByteView raw);

}  // namespace vorn_common

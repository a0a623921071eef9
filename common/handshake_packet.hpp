// Handshake datagrams: nonce (12) | sealed encoded Message | tag (16), under
// the handshake cipher. No header or marker: to an observer, random bytes.
#pragma once

#include <cstddef>

#include "common/encryption.hpp"
#include "common/packet.hpp"
#include "common/proto.hpp"
#include "common/result.hpp"

namespace vorn_common {

// Nonce and tag around the encoded envelope.
inline constexpr std::size_t kHandshakeOverhead = Cipher::kNonceSize + Cipher::kTagSize;

// Seals the envelope (its padding already in place) under a fresh random
// nonce. Fails only with "Encryption failed".
Result<Packet> encode_obfuscated_packet(const Cipher& cipher, const proto::Message& msg);

// "Packet too short" below 28 bytes, "Decryption failed", or "Failed to decode
// Protobuf" with the codec's own text as the cause. An envelope without
// content is returned as is.
Result<proto::Message> decode_obfuscated_packet(const Cipher& cipher, ByteView datagram);

}  // namespace vorn_common

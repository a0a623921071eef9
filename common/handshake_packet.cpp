/*
 * Seals a protocol message into a datagram of a random nonce followed by the cipher's output, and
 * opens such datagrams back into a message. Encoding writes the nonce and ciphertext straight into
 * one packet allocation. Decoding checks the minimum size, decrypts, then runs the protobuf
 * decoder, reporting the first step that fails.
 */
#include "common/handshake_packet.hpp"

#include <sodium.h>

namespace vorn_common {

Result<Packet> encode_obfuscated_packet(const Cipher& cipher, const proto::Message& msg) {
  const Bytes plain = proto::encode(msg);
  bool ok = false;
  // The packet is sized for nonce plus ciphertext plus tag; seal writes into everything after the
  // nonce. The fill callback cannot return an error, so `ok` carries the seal result out.
  Packet out = Packet::build(plain.size() + kHandshakeOverhead, [&](std::span<uint8_t> buf) {
    randombytes_buf(buf.data(), Cipher::kNonceSize);
    ok = cipher
             .seal(Cipher::Nonce(buf.data(), Cipher::kNonceSize), plain,
                   buf.subspan(Cipher::kNonceSize))
             .has_value();
  });
  // On failure the built packet is discarded, since its bytes after the nonce were never validly
  // written.
  if (!ok) return fail(std::string(to_string(EncryptionError::EncryptionFailed)));
  return out;
}

Result<proto::Message> decode_obfuscated_packet(const Cipher& cipher, ByteView datagram) {
  if (datagram.size() < kHandshakeOverhead) return fail("Packet too short");
  // The first kNonceSize bytes are the nonce; the remainder is the sealed message with its tag.
  auto plain =
      cipher.decrypt(datagram.first(Cipher::kNonceSize), datagram.subspan(Cipher::kNonceSize));
  if (!plain) return fail(std::string(to_string(plain.error())));
  auto msg = proto::decode(plain->span());
  if (!msg) return fail(Error("Failed to decode Protobuf", Error(msg.error().to_string())));
  return std::move(msg).value();
}

}  // namespace vorn_common

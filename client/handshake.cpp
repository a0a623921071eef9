/*
 * Runs the client side of a three-message key exchange without doing any I/O. start makes a fresh
 * X25519 ephemeral key, signs its public half with the identity key, and seals it under the
 * handshake cipher built from the server's public key. on_server_exchange needs that ephemeral
 * key: it verifies the server's signature on the server's ephemeral key, derives the session
 * cipher and returns an authentication request encrypted under it. on_auth_response needs the
 * session cipher and opens the server's answer. A new start discards any session cipher, so each
 * attempt must run these steps in this order.
 */
#include "client/handshake.hpp"

#include <algorithm>

#include <sodium.h>

#include "common/encryption.hpp"
#include "common/handshake_packet.hpp"
#include "common/padding_utils.hpp"

namespace vorn_client {

using vorn_common::fail;
namespace proto = vorn_common::proto;

ClientHandshake::ClientHandshake(vorn_common::SigningKey client_key,
                                 const std::array<uint8_t, 32>& server_public_key,
                                 uint16_t padding_step)
    : client_key_(std::move(client_key)),
      server_public_key_(server_public_key),
      padding_step_(padding_step),
      handshake_cipher_(vorn_common::create_handshake_cipher(server_public_key_)),
      fingerprint_(vorn_common::generate_key_fingerprint(client_key_.public_key())) {}

Result<Packet> ClientHandshake::seal(proto::Message msg) const {
  auto len = proto::encoded_len(msg);
  // The padding is computed from the full sealed length, meaning the encoded message plus
  // kHandshakeOverhead, not from the message alone.
  msg.padding = vorn_common::generate_random_padding(
      vorn_common::calculate_padding_needed(len + vorn_common::kHandshakeOverhead, padding_step_));
  return vorn_common::encode_obfuscated_packet(*handshake_cipher_, msg);
}

Result<Packet> ClientHandshake::start() {
  ephemeral_.emplace(vorn_common::X25519Secret::generate());
  // Clearing the old session cipher makes a restarted handshake refuse a stale auth response until
  // the new server exchange has been handled.
  session_cipher_.reset();
  const auto& pub = ephemeral_->public_key();
  proto::DhClientExchange dh;
  dh.public_key.assign(pub.begin(), pub.end());
  dh.client_signed_dh_key = vorn_common::sign_data(client_key_, pub);
  const auto& identity = client_key_.public_key();
  dh.client_public_key.assign(identity.begin(), identity.end());
  proto::Message msg;
  msg.content = std::move(dh);
  return seal(std::move(msg));
}

Result<Packet> ClientHandshake::on_server_exchange(vorn_common::ByteView datagram) {
  if (!ephemeral_) return fail("no key exchange in progress");
  auto msg = vorn_common::decode_obfuscated_packet(*handshake_cipher_, datagram);
  if (!msg) return fail(std::move(msg).error());
  auto* dh = std::get_if<proto::DhServerExchange>(&msg->content);
  if (!dh) return fail("unexpected answer to the key exchange");
  // This check must come before the fixed-extent span built from this key below, which needs
  // exactly 32 bytes.
  if (dh->public_key.size() != 32) return fail("server sent a malformed key");
  auto server_key = vorn_common::VerifyingKey::from_bytes(server_public_key_);
  if (!server_key) return fail(std::move(server_key).error());
  auto ok = vorn_common::verify_signature(*server_key, dh->public_key, dh->server_signed_dh_key);
  if (!ok) {
    return fail(vorn_common::Error("the server's key exchange is not signed by its key",
                                   std::move(ok).error()));
  }
  auto shared = ephemeral_->diffie_hellman(std::span<const uint8_t, 32>(dh->public_key));
  // The ephemeral secret is dropped right after use, so a second server exchange in the same
  // attempt fails with "no key exchange in progress".
  ephemeral_.reset();
  auto key = vorn_common::derive_shared_key(shared.span());
  session_cipher_ = vorn_common::Cipher::make(key.span());

  proto::Message inner;
  inner.content = proto::AuthRequest{fingerprint_};
  auto len = proto::encoded_len(inner);
  inner.padding = vorn_common::generate_random_padding(
      vorn_common::calculate_padding_needed(len + 3, padding_step_));
  auto plain = proto::encode(inner);
  std::array<uint8_t, vorn_common::Cipher::kNonceSize> nonce;
  // A fresh random nonce is drawn for each request and sent beside the ciphertext, so the server
  // needs no shared counter to open it.
  randombytes_buf(nonce.data(), nonce.size());
  auto sealed = session_cipher_->encrypt(nonce, plain);
  if (!sealed) return fail("Encryption failed");
  proto::EncryptedAuthRequest req;
  req.ciphertext = sealed->to_vector();
  req.nonce.assign(nonce.begin(), nonce.end());
  proto::Message msg_out;
  msg_out.content = std::move(req);
  return seal(std::move(msg_out));
}

Result<ClientSession> ClientHandshake::on_auth_response(vorn_common::ByteView datagram) {
  if (!session_cipher_) return fail("no session key yet");
  // The answer still carries the outer layer under the handshake cipher; only its inner ciphertext
  // is under the session key.
  auto msg = vorn_common::decode_obfuscated_packet(*handshake_cipher_, datagram);
  if (!msg) return fail(std::move(msg).error());
  auto* enc = std::get_if<proto::EncryptedAuthResponse>(&msg->content);
  if (!enc) return fail("unexpected answer to the authentication request");
  auto plain = session_cipher_->decrypt(enc->nonce, enc->ciphertext);
  if (!plain) return fail("the authentication response does not open under the session key");
  auto inner = proto::decode(plain->span());
  if (!inner) return fail(inner.error().to_string());
  auto* resp = std::get_if<proto::AuthResponse>(&inner->content);
  if (!resp) return fail("the authentication response holds no AuthResponse");
  // Exactly 4 bytes are required because copy_n below fills the fixed 4-byte nonce_prefix. The
  // session reuses this handshake's cipher object for the data plane.
  if (resp->nonce_prefix.size() != 4) return fail("the session prefix is not 4 bytes");
  ClientSession session;
  session.response = std::move(*resp);
  session.cipher = session_cipher_;
  std::copy_n(session.response.nonce_prefix.begin(), 4, session.nonce_prefix.begin());
  return session;
}

}  // namespace vorn_client

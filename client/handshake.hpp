// The client half of the handshake, without I/O: builds the two requests and
// checks the two answers. The same datagrams travel on UDP and, framed, on an
// SSH channel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto_utils.hpp"
#include "common/keys.hpp"
#include "common/packet.hpp"
#include "common/proto.hpp"
#include "common/result.hpp"

namespace vorn_common {
class Cipher;
}

namespace vorn_client {

using vorn_common::Packet;
using vorn_common::Result;

// What the server handed out: the session's address and network, its
// identifiers, the data-plane key and the QUIC certificate to pin.
struct ClientSession {
  vorn_common::proto::AuthResponse response;
  std::shared_ptr<const vorn_common::Cipher> cipher;
  std::array<uint8_t, 4> nonce_prefix{};
};

class ClientHandshake {
 public:
  ClientHandshake(vorn_common::SigningKey client_key,
                  const std::array<uint8_t, 32>& server_public_key, uint16_t padding_step = 0);

  const std::string& fingerprint() const { return fingerprint_; }

  // The sealed DhClientExchange: a fresh ephemeral key signed with the
  // client's identity key.
  Result<Packet> start();
  // Checks the server's signature over its ephemeral key, derives the session
  // key and returns the sealed EncryptedAuthRequest.
  Result<Packet> on_server_exchange(vorn_common::ByteView datagram);
  // Opens the EncryptedAuthResponse.
  Result<ClientSession> on_auth_response(vorn_common::ByteView datagram);

 private:
  Result<Packet> seal(vorn_common::proto::Message msg) const;

  vorn_common::SigningKey client_key_;
  std::array<uint8_t, 32> server_public_key_;
  uint16_t padding_step_;
  std::shared_ptr<const vorn_common::Cipher> handshake_cipher_;
  std::string fingerprint_;
  std::optional<vorn_common::X25519Secret> ephemeral_;
  std::shared_ptr<const vorn_common::Cipher> session_cipher_;
};

}  // namespace vorn_client

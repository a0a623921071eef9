// The server side of the handshake: key exchange, client authentication and
// session registration, for datagrams on the UDP port and for frames on SSH
// channels alike.
//
//   client                                server
//   DhClientExchange (signed X25519 key) ->
//                                        <- DhServerExchange (signed X25519 key)
//   EncryptedAuthRequest (fingerprint)   ->
//                                        <- EncryptedAuthResponse (address, prefix, cert)
//
// Every message travels sealed under the handshake key; a request that fails
// any check gets no answer at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/channel.hpp"
#include "common/keys.hpp"
#include "common/packet.hpp"
#include "common/proto.hpp"
#include "common/result.hpp"
#include "server/auth_provider.hpp"
#include "server/client_registry.hpp"
#include "server/dh_sessions.hpp"

namespace vorn_common {
class Cipher;
}

namespace vorn_server {

// A handshake datagram and where it came from.
using AuthDatagram = std::pair<vorn_common::Packet, vorn_common::SocketAddr>;

// A session that authenticated over UDP but never brought up its QUIC
// connection is forgotten after this long, so its address returns to the pool.
inline constexpr std::chrono::seconds kUnusedSessionLifetime{60};

class ServerAuthHandler {
 public:
  struct Registration {
    std::shared_ptr<ClientTransportInfo> info;
    vorn_common::proto::AuthResponse response;
  };
  struct Answer {
    vorn_common::Packet datagram;  // already sealed under the handshake key
    std::optional<Registration> registration;
  };

  ServerAuthHandler(std::shared_ptr<asio::ip::udp::socket> socket,
                    std::shared_ptr<ClientRegistry> registry,
                    std::shared_ptr<TempDhMap> temp_dh_map,
                    std::shared_ptr<const AuthProvider> auth_provider,
                    vorn_common::SigningKey server_signing_key, std::string quic_cert_pem,
                    uint16_t padding_step);

  // Serves datagrams from the UDP port, each in its own task, until the
  // channel closes. Answers go out on the shared socket.
  asio::awaitable<void> run(vorn_common::Receiver<AuthDatagram> rx) const;

  asio::awaitable<Result<Answer>> process_handshake_packet(vorn_common::Packet datagram,
                                                           vorn_common::SocketAddr peer) const;

  asio::awaitable<Result<vorn_common::proto::Message>> handle_dh_exchange(
      const vorn_common::proto::DhClientExchange& msg, const vorn_common::SocketAddr& peer) const;

  struct AuthOutcome {
    vorn_common::proto::Message reply;
    Registration registration;
  };
  Result<AuthOutcome> handle_encrypted_auth(const vorn_common::proto::EncryptedAuthRequest& msg,
                                            const vorn_common::SocketAddr& peer) const;

  const std::shared_ptr<ClientRegistry>& registry() const { return registry_; }

  // Tests shorten the wait before an unused session is released.
  void set_unused_session_lifetime(std::chrono::milliseconds d) { unused_session_lifetime_ = d; }

 private:
  asio::awaitable<void> serve_datagram(AuthDatagram dgram) const;
  asio::awaitable<void> reclaim_if_unused(std::shared_ptr<ClientTransportInfo> info) const;

  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::shared_ptr<ClientRegistry> registry_;
  std::shared_ptr<TempDhMap> temp_dh_map_;
  std::shared_ptr<const AuthProvider> auth_provider_;
  std::shared_ptr<const vorn_common::SigningKey> server_signing_key_;
  std::shared_ptr<const vorn_common::Cipher> handshake_cipher_;
  std::shared_ptr<const std::string> quic_cert_pem_;
  uint16_t padding_step_;
  std::chrono::milliseconds unused_session_lifetime_ = kUnusedSessionLifetime;
};

}  // namespace vorn_server

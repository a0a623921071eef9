// QUIC connections as VPN sessions.
//
// Data path of one session:
//   client -> server: stream frame -> read_next_packet -> tx_to_tun -> TUN writer
//   server -> client: TUN reader -> rx_from_tun -> router (extract_ip_dst,
//     route_packet_to_client) -> delivery channel -> bridge_with_jitter ->
//     stream frame
// A connection is bound to the session the handshake registered for its
// remote address; when either direction or the connection ends, the session
// is removed and its address returns to the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/packet.hpp"
#include "common/quic_endpoint.hpp"
#include "common/result.hpp"
#include "server/client_registry.hpp"
#include "server/config.hpp"

namespace vorn_server {

inline constexpr std::size_t kDeliveryChannelCapacity = 1024;

// Destination of an IPv4 packet (host order); nullopt for anything else,
// including IPv6 and packets shorter than an IPv4 header.
std::optional<uint32_t> extract_ip_dst(vorn_common::ByteView packet);

class ServerVpnHandler {
 public:
  ServerVpnHandler(vorn_common::QuicServer endpoint, std::shared_ptr<ClientRegistry> registry,
                   std::shared_ptr<const Config> server_config);

  // Runs the accept task and the router until both end; fails when either
  // crashes.
  asio::awaitable<vorn_common::Status> run(vorn_common::Sender<vorn_common::Packet> tx_to_tun,
                                           vorn_common::Receiver<vorn_common::Packet> rx_from_tun);

  static asio::awaitable<vorn_common::Status> handle_connection(
      std::shared_ptr<vorn_common::QuicConnection> conn,
      vorn_common::Sender<vorn_common::Packet> tx_to_tun, std::shared_ptr<ClientRegistry> registry,
      std::shared_ptr<const Config> config);

  static asio::awaitable<void> route_tun_to_quic(vorn_common::Receiver<vorn_common::Packet> rx,
                                                 std::shared_ptr<ClientRegistry> registry);

 private:
  vorn_common::QuicServer endpoint_;
  std::shared_ptr<ClientRegistry> registry_;
  std::shared_ptr<const Config> server_config_;
};

}  // namespace vorn_server

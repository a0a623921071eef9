// A VPN session on one SSH session channel: the framed handshake, then sealed
// IP packets in both directions, one session datagram per frame.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/net.hpp"
#include "common/ssh_channel_adapter.hpp"
#include "server/auth_handler.hpp"
#include "server/client_registry.hpp"
#include "server/config.hpp"
#include "server/ssh_server.hpp"

namespace vorn_server {

inline constexpr std::size_t kSshRouterCapacity = 1024;

// Returns when the session is over: success at the end of the channel's input
// during the handshake or after teardown, the error of a failed handshake
// step or framing problem otherwise.
asio::awaitable<vorn_common::Status> handle_ssh_vpn_session(
    vorn_common::SshChannelAdapter stream, std::shared_ptr<ClientRegistry> registry,
    std::shared_ptr<const Config> config, vorn_common::Sender<vorn_common::Packet> tun_tx,
    vorn_common::SocketAddr remote_addr, ServerAuthHandler auth_handler);

// What the SSH service runs on each session channel.
SshSessionStarter make_ssh_session_starter(std::shared_ptr<const Config> config,
                                           std::shared_ptr<ClientRegistry> registry,
                                           vorn_common::Sender<vorn_common::Packet> tun_tx,
                                           ServerAuthHandler auth_handler);

// The payload of the frame that carries `packet` to the session's client:
// sealed under the session key with the next server sequence, padded to the
// step while the datagram stays within 1450 bytes.
std::optional<vorn_common::Packet> seal_for_client(ClientTransportInfo& info,
                                                   const vorn_common::Packet& packet,
                                                   uint16_t padding_step);

}  // namespace vorn_server

/*
 * Runs one VPN session over an SSH session channel. Handshake packets arrive length-framed and go
 * to the auth handler, and each reply is framed back, until a reply carries a registration. The
 * assigned IP is then registered with a router channel, and the stream is split into two tasks.
 * The receive task opens client frames and forwards the packets to the TUN sender. The transmit
 * task seals router packets with seal_for_client and writes them through bridge_with_jitter. When
 * the first of these two tasks ends, the client is removed from the registry;
 * make_ssh_session_starter wraps all of this as the per-channel callback.
 */
#include "server/ssh_session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "common/encryption.hpp"
#include "common/jitter.hpp"
#include "common/log.hpp"
#include "common/padding_utils.hpp"
#include "common/stream_framing.hpp"
#include "common/transport.hpp"
#include "server/multikey_udp_socket.hpp"

namespace vorn_server {
namespace {

using vorn_common::fail;
using vorn_common::Packet;
using vorn_common::Status;

constexpr vorn_common::log::Target kLog("vorn_server::ssh_server");

}  // namespace

std::optional<Packet> seal_for_client(ClientTransportInfo& info, const Packet& packet,
                                      uint16_t padding_step) {
  // The sequence is drawn before wrap_packet runs, so it is taken even when sealing then fails.
  const uint64_t seq = info.next_sequence();
  const std::size_t total = packet.size() + vorn_common::kSessionOverhead;
  // The padding rounds the sealed size up to a multiple of the step; for example, a total of 117
  // with step 64 gives 11 bytes (117 + 11 = 128), and step 0 gives none.
  uint16_t padding = vorn_common::calculate_padding_needed(total, padding_step);
  // Padding is dropped entirely rather than trimmed when the padded size would exceed
  // kMaxPaddedDatagram, so a large packet goes out unpadded.
  if (total + padding > kMaxPaddedDatagram) padding = 0;
  auto sealed =
      vorn_common::wrap_packet(*info.cipher, info.nonce_prefix, seq, packet.span(), padding);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

asio::awaitable<Status> handle_ssh_vpn_session(vorn_common::SshChannelAdapter stream,
                                               std::shared_ptr<ClientRegistry> registry,
                                               std::shared_ptr<const Config> config,
                                               vorn_common::Sender<Packet> tun_tx,
                                               vorn_common::SocketAddr remote_addr,
                                               ServerAuthHandler auth_handler) {
  kLog.info("SSH VPN: Handshake sequence engaging with {}", vorn_common::to_string(remote_addr));
  std::shared_ptr<ClientTransportInfo> info;
  // Each pass consumes one framed handshake packet and writes the handler's reply before checking
  // for a registration, so the reply that completes the handshake also reaches the client.
  while (!info) {
    auto frame = co_await vorn_common::read_next_packet(stream);
    if (!frame) co_return fail(std::move(frame).error());
    // End of the channel's input before registration counts as a normal close, not an error.
    if (!*frame) co_return Status{};
    auto answer = co_await auth_handler.process_handshake_packet(std::move(**frame), remote_addr);
    if (!answer) co_return fail(std::move(answer).error());
    auto reply = vorn_common::frame_packet(answer->datagram.span());
    if (!reply) co_return fail(std::move(reply).error());
    co_await asio::async_write(stream, asio::buffer(reply->data(), reply->size()),
                               asio::use_awaitable);
    // Only a reply with a registration ends the loop; other replies keep reading further handshake
    // frames.
    if (answer->registration) info = std::move(answer->registration->info);
  }
  const std::string ip = info->assigned_ip;
  kLog.info("SSH VPN:  IP Route {} Assigned", ip);

  auto [router_tx, router_rx] = vorn_common::make_channel<Packet>(kSshRouterCapacity);
  // From here on the router can queue packets for this IP, up to kSshRouterCapacity in the
  // channel.
  registry->finalize_client(ip, std::move(router_tx));
  auto [reader, writer] = std::move(stream).split();

  auto ex = co_await asio::this_coro::executor;
  // Capacity 2 fits one report from each relay task, so try_send in a completion handler always
  // has room.
  auto [ended_tx, ended_rx] = vorn_common::make_channel<int>(2);
  auto receive = [reader = std::move(reader), tun = std::move(tun_tx),
                  info]() mutable -> asio::awaitable<void> {
    vorn_common::FrameReader frames(reader);
    for (;;) {
      auto frame = co_await frames.next();
      if (!frame || !*frame) break;
      auto packet = vorn_common::unwrap_packet(*info->cipher, (*frame)->span());
      if (!packet) continue;  // a frame that does not open is dropped silently
      if (!co_await tun.send(std::move(*packet))) break;
    }
  };
  const auto stealth = config->stealth;
  auto transmit = [writer = std::move(writer), rx = std::move(router_rx), info,
                   stealth]() mutable -> asio::awaitable<void> {
    // The transmit task seals each packet with the stealth padding step, so every packet goes
    // through seal_for_client with the next sequence.
    auto seal = [info, step = stealth.padding_step](Packet p) {
      return seal_for_client(*info, p, step);
    };
    co_await vorn_common::bridge_with_jitter(std::move(rx), std::move(writer), stealth,
                                             std::move(seal));
  };
  // Runs on a normal end and on an exception alike; the exception itself is ignored and only the
  // end is signalled.
  auto report = [tx = ended_tx](std::exception_ptr) mutable { tx.try_send(0); };
  asio::co_spawn(ex, std::move(receive), report);
  asio::co_spawn(ex, std::move(transmit), report);
  { auto drop = std::move(ended_tx); }

  // Only the first end is awaited; the client is removed without waiting for the other relay task.
  co_await ended_rx.async_receive();
  kLog.info("VPN Stream cleanly wiped down: \"{}\"", ip);
  registry->remove_client(*info);
  co_return Status{};
}

SshSessionStarter make_ssh_session_starter(std::shared_ptr<const Config> config,
                                           std::shared_ptr<ClientRegistry> registry,
                                           vorn_common::Sender<Packet> tun_tx,
                                           ServerAuthHandler auth_handler) {
  return [config = std::move(config), registry = std::move(registry), tun_tx = std::move(tun_tx),
          auth_handler = std::move(auth_handler)](
             vorn_common::SshChannelAdapter stream,
             vorn_common::SocketAddr peer) -> asio::awaitable<Status> {
    // Each channel gets its own copies of the captured shared pointers, TUN sender and auth
    // handler, because they are passed by value.
    co_return co_await handle_ssh_vpn_session(std::move(stream), registry, config, tun_tx, peer,
                                              auth_handler);
  };
}

}  // namespace vorn_server

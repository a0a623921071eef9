/*
 * Serves VPN sessions over QUIC. run spawns an accept loop and a router, then waits on a channel
 * for either to end. The accept loop starts handle_connection for each connection. That method
 * ties the connection to the session the handshake registered for the peer's address, accepts one
 * bidirectional stream, and registers a delivery channel under the client's IP. It then relays
 * between stream and TUN until any of three tasks ends. route_tun_to_quic reads packets from the
 * TUN side, picks out their IPv4 destination and hands them to the registry, which is the only
 * state shared between connections.
 */
#include "server/vpn_handler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "common/jitter.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/shared_stream.hpp"
#include "common/stream_framing.hpp"

namespace vorn_server {
namespace {

using vorn_common::fail;
using vorn_common::Packet;
using vorn_common::QuicConnection;
using vorn_common::QuicStream;
using vorn_common::Receiver;
using vorn_common::Sender;
using vorn_common::Status;

constexpr vorn_common::log::Target kLog("vorn_server::vpn_handler");

// What ended a session first.
enum class Ended { Transmit, Receive, Connection };

// Completion for a task whose end (normal or by crash) is reported on `tx`.
auto report_end(Sender<Ended> tx, Ended what) {
  // try_send never waits; the session channel has room for one report from each of its three
  // tasks.
  return [tx = std::move(tx), what](std::exception_ptr) mutable { tx.try_send(what); };
}

std::string current_addr(const ClientTransportInfo& info) {
  auto addr = info.remote_addr_snapshot();
  // The address snapshot can be empty, in which case logs show "unknown".
  return addr ? vorn_common::to_string(*addr) : std::string("unknown");
}

}  // namespace

std::optional<uint32_t> extract_ip_dst(vorn_common::ByteView packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  return (uint32_t{packet[16]} << 24) | (uint32_t{packet[17]} << 16) | (uint32_t{packet[18]} << 8) |
         uint32_t{packet[19]};
}

ServerVpnHandler::ServerVpnHandler(vorn_common::QuicServer endpoint,
                                   std::shared_ptr<ClientRegistry> registry,
                                   std::shared_ptr<const Config> server_config)
    : endpoint_(std::move(endpoint)),
      registry_(std::move(registry)),
      server_config_(std::move(server_config)) {}

asio::awaitable<Status> ServerVpnHandler::run(Sender<Packet> tx_to_tun,
                                              Receiver<Packet> rx_from_tun) {
  kLog.info("Vorn VPN Handler task started.");
  auto ex = co_await asio::this_coro::executor;
  using Outcome = std::exception_ptr;
  // Capacity 2 holds one outcome each from the accept task and the router; a null exception_ptr
  // means that task ended normally.
  auto [done_tx, done_rx] = vorn_common::make_channel<Outcome>(2);

  auto accept = [endpoint = endpoint_, registry = registry_, config = server_config_,
                 tx_to_tun]() mutable -> asio::awaitable<void> {
    auto conn_ex = co_await asio::this_coro::executor;
    // The loop ends when accept yields nothing, and the task then reports a normal end.
    while (auto conn = co_await endpoint.accept()) {
      auto task = [conn, tx_to_tun, registry, config]() -> asio::awaitable<void> {
        auto result = co_await handle_connection(conn, tx_to_tun, registry, config);
        if (!result) kLog.error("QUIC connection failed: {}", result.error().message());
      };
      // Errors are logged inside the task and exceptions are discarded here, so a failing
      // connection never ends run.
      asio::co_spawn(conn_ex, std::move(task), [](std::exception_ptr) {});
    }
  };
  auto router = [rx = std::move(rx_from_tun),
                 registry = registry_]() mutable -> asio::awaitable<void> {
    co_await route_tun_to_quic(std::move(rx), registry);
  };
  auto report = [tx = done_tx](std::exception_ptr e) mutable { tx.try_send(e); };
  asio::co_spawn(ex, std::move(accept), report);
  asio::co_spawn(ex, std::move(router), report);
  { auto drop = std::move(done_tx); }

  // Waits for both tasks, but returns on the first crash without waiting for the other. A closed
  // channel or a null outcome counts as a clean end.
  for (int i = 0; i < 2; ++i) {
    auto outcome = co_await done_rx.async_receive();
    if (outcome && *outcome) {
      try {
        std::rethrow_exception(*outcome);
      } catch (const std::exception& e) {
        co_return fail(std::string("VPN handler task failed: ") + e.what());
      } catch (...) {
        co_return fail("VPN handler task failed");
      }
    }
  }
  co_return Status{};
}

asio::awaitable<Status> ServerVpnHandler::handle_connection(
    std::shared_ptr<QuicConnection> conn, Sender<Packet> tx_to_tun,
    std::shared_ptr<ClientRegistry> registry, std::shared_ptr<const Config> config) {
  auto handshake = co_await conn->handshake();
  if (!handshake) co_return fail(std::move(handshake).error());

  const auto peer = conn->remote_address();
  kLog.info("QUIC negotiation started with peer: {}", vorn_common::to_string(peer));
  auto info = registry->get_by_addr(peer);
  // A peer without a handshake registration, or one the registry refuses to bind, gets the
  // connection closed with code 0.
  if (!info || !registry->bind_connection(*info)) {
    conn->close(0, "Transport layer association failed");
    co_return fail("QUIC connection from " + vorn_common::to_string(peer) +
                   " but no associated client info found");
  }
  const std::string ip = info->assigned_ip;
  kLog.info("QUIC session accepted for client VPN IP: {} ({}), SEID: {}", ip,
            vorn_common::to_string(peer), info->session_id);

  auto stream = co_await conn->accept_bidi_stream();
  if (!stream) {
    // Bound to this connection, the session would otherwise never be freed.
    registry->remove_client(*info);
    auto why = conn->close_info();
    co_return fail(why ? why->to_string() : std::string("connection closed before its stream"));
  }

  auto [delivery_tx, delivery_rx] = vorn_common::make_channel<Packet>(kDeliveryChannelCapacity);
  // The delivery channel is registered only after the stream exists, so the router never queues
  // packets for a session with no stream.
  registry->finalize_client(ip, std::move(delivery_tx));
  const auto stealth = config->stealth;

  auto ex = co_await asio::this_coro::executor;
  // Capacity 3 gives one slot each to transmit, receive and the connection watcher.
  auto [ended_tx, ended_rx] = vorn_common::make_channel<Ended>(3);

  // Transmit writes through a SharedStream over the same stream object that the receive task
  // reads.
  auto transmit = [rx = std::move(delivery_rx), out = vorn_common::SharedStream<QuicStream>(stream),
                   stealth, ip]() mutable -> asio::awaitable<void> {
    co_await vorn_common::bridge_with_jitter(std::move(rx), std::move(out), stealth);
    kLog.info("[VPN] Client {} TX finished.", ip);
  };
  auto receive = [in = stream, tun = tx_to_tun, ip]() mutable -> asio::awaitable<void> {
    vorn_common::FrameReader reader(*in);
    for (;;) {
      auto next = co_await reader.next();
      // A read error, the end of the stream, or a closed TUN sender ends this direction.
      if (!next || !*next) break;
      if (!co_await tun.send(std::move(**next))) break;
    }
    kLog.info("[VPN] Client {} RX task finished.", ip);
  };
  auto closed = [conn]() -> asio::awaitable<void> { co_await conn->wait_closed(); };
  asio::co_spawn(ex, std::move(transmit), report_end(ended_tx, Ended::Transmit));
  asio::co_spawn(ex, std::move(receive), report_end(ended_tx, Ended::Receive));
  asio::co_spawn(ex, std::move(closed), report_end(ended_tx, Ended::Connection));
  { auto drop = std::move(ended_tx); }

  auto first = co_await ended_rx.async_receive();
  // An empty result, meaning the channel closed with no report, is treated as the connection
  // ending.
  switch (first.value_or(Ended::Connection)) {
    case Ended::Transmit:
      kLog.warn("Client {} Tx closed unexpectedly", current_addr(*info));
      break;
    case Ended::Receive:
      kLog.warn("Client {} Rx closed unexpectedly", current_addr(*info));
      break;
    case Ended::Connection:
      kLog.warn("Client {} connection closed unexpectedly", current_addr(*info));
      break;
  }
  kLog.info("Cleaning up resources for client {}.", ip);
  registry->remove_client(*info);
  // Nothing can reach the client any more: its datagrams are sealed only
  // while the session is registered. Closing frees the connection now rather
  // than at its idle timeout; the relay tasks then wind down on their own.
  conn->close(0, "session ended");
  co_return Status{};
}

asio::awaitable<void> ServerVpnHandler::route_tun_to_quic(
    Receiver<Packet> rx, std::shared_ptr<ClientRegistry> registry) {
  while (auto packet = co_await rx.receive()) {
    auto dst = extract_ip_dst(packet->span());
    // Non-IPv4 packets, and packets too short to carry a destination, are dropped here.
    if (!dst) continue;
    co_await registry->route_packet_to_client(*dst, std::move(*packet));
  }
}

}  // namespace vorn_server

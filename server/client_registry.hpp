// The registry of authenticated sessions: by nonce prefix (incoming session
// datagrams), by client socket address (outgoing datagrams, new QUIC
// connections) and by VPN address (packets read from the TUN device).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/net.hpp"
#include "common/packet.hpp"
#include "common/sharded_map.hpp"
#include "server/ip_pool.hpp"

namespace vorn_common {
class Cipher;
}

namespace vorn_server {

using NoncePrefix = std::array<uint8_t, 4>;
using vorn_common::Packet;
using vorn_common::SocketAddr;

// Both directions of a session share one key and one nonce prefix, and the
// client numbers its datagrams from 0. The server numbers its own from 2^63
// so the two directions never use the same nonce.
inline constexpr uint64_t kServerSequenceStart = uint64_t{1} << 63;

// One authenticated session. Created once by the handshake, shared by the
// registry and the tasks serving the session, never copied.
struct ClientTransportInfo {
  ClientTransportInfo(std::shared_ptr<const vorn_common::Cipher> cipher, std::string assigned_ip,
                      std::string session_id, NoncePrefix nonce_prefix, SocketAddr remote_addr);
  ClientTransportInfo(const ClientTransportInfo&) = delete;
  ClientTransportInfo& operator=(const ClientTransportInfo&) = delete;

  const std::shared_ptr<const vorn_common::Cipher> cipher;
  // Sequence of the next datagram the server sends.
  std::atomic<uint64_t> sequence{kServerSequenceStart};
  const std::string assigned_ip;
  const std::string session_id;
  const NoncePrefix nonce_prefix;
  std::atomic<std::shared_ptr<const SocketAddr>> remote_addr;

  // Takes the sequence for one outgoing datagram.
  uint64_t next_sequence() { return sequence.fetch_add(1, std::memory_order_relaxed); }

  std::shared_ptr<const SocketAddr> remote_addr_snapshot() const { return remote_addr.load(); }
  // Installs `addr` and returns the address it replaced, in one atomic step.
  std::shared_ptr<const SocketAddr> exchange_remote_addr(const SocketAddr& addr) {
    return remote_addr.exchange(std::make_shared<const SocketAddr>(addr));
  }

  // Called for every datagram authenticated under this session's key, with
  // its sequence. True when the datagram may move the session to its source
  // address: its sequence is a client one (below 2^63) and above every
  // sequence accepted before. A replayed or reflected datagram opens fine
  // but must not steer the session's traffic elsewhere.
  bool accept_roaming_candidate(uint64_t seq);

 private:
  friend class ClientRegistry;
  // Lowest client sequence that may still move the session.
  std::atomic<uint64_t> roaming_floor_{0};
  // Serialises moves of the address entry against each other and against
  // removal, so the entry always ends under the latest address.
  std::mutex addr_mu_;
  bool removed_ = false;  // guarded by addr_mu_
  bool bound_ = false;    // guarded by addr_mu_
};

struct NetworkParams {
  std::string netmask;
  std::string gateway;
  uint16_t mtu = 0;
};

class ClientRegistry {
 public:
  explicit ClientRegistry(IpPool pool);
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // A free VPN address (host order), marked used; nullopt when exhausted.
  std::optional<uint32_t> allocate_ip() { return pool_.allocate(); }
  NetworkParams get_network_params() const;

  // Makes the session reachable by prefix and by its current address,
  // replacing whatever was registered under either.
  void pre_register_client(std::shared_ptr<ClientTransportInfo> info);
  // Installs the session's delivery channel under its VPN address (dotted
  // quad; anything else is ignored).
  void finalize_client(const std::string& assigned_ip, vorn_common::Sender<Packet> tx);
  // Forgets the session everywhere and returns its address to the pool.
  // Entries a newer session has taken over stay; a second call does nothing.
  void remove_client(ClientTransportInfo& info);

  // Marks the session as served by a QUIC connection, which from then on
  // removes it when it ends. False when the session is gone already.
  bool bind_connection(ClientTransportInfo& info);
  // Removes a session that no connection has taken up (its client
  // authenticated but never connected). True when it did.
  bool reclaim_if_unbound(ClientTransportInfo& info);

  std::shared_ptr<ClientTransportInfo> get_by_addr(const SocketAddr& addr) const;
  std::shared_ptr<ClientTransportInfo> get_by_prefix(const NoncePrefix& prefix) const;

  // Moves the session to `addr`. Call it only for a datagram authenticated
  // under the session's key that passed accept_roaming_candidate.
  void update_client_addr(const std::shared_ptr<ClientTransportInfo>& info, const SocketAddr& addr);

  // Queues `packet` on the delivery channel of `dest_ip`, waiting for room;
  // dropped when no channel is registered or its receiver is gone.
  asio::awaitable<void> route_packet_to_client(std::string dest_ip, Packet packet) const;
  // The same for an address in host order; suspends only while the channel
  // is full.
  asio::awaitable<void> route_packet_to_client(uint32_t dest_ip, Packet packet) const;

  std::size_t active_clients() const { return quic_router_->size(); }
  const IpPool& ip_pool() const { return pool_; }

 private:
  using SessionPtr = std::shared_ptr<ClientTransportInfo>;

  std::shared_ptr<vorn_common::ShardedMap<NoncePrefix, SessionPtr>> clients_by_prefix_;
  std::shared_ptr<vorn_common::ShardedMap<SocketAddr, SessionPtr>> clients_by_addr_;
  // Keyed by the VPN address in host order: the router looks it up for every
  // packet read from the TUN device.
  std::shared_ptr<vorn_common::ShardedMap<uint32_t, vorn_common::Sender<Packet>>> quic_router_;
  IpPool pool_;
};

}  // namespace vorn_server

/*
 * Keeps each session in three sharded maps. Two hold the session pointer, one keyed by nonce
 * prefix and one by client address; the third holds the delivery channel, keyed by VPN address.
 * pre_register_client fills the first two after authentication, finalize_client adds the channel,
 * and remove_client clears all three and returns the address to the pool. A per-session mutex
 * orders address moves, binding, reclaiming and removal, so a roam cannot re-insert a removed
 * session and removal happens once.
 */
#include "server/client_registry.hpp"

#include <utility>

#include "common/log.hpp"

namespace vorn_server {

namespace {
constexpr vorn_common::log::Target kLog("vorn_server::client_registry");
}  // namespace

ClientTransportInfo::ClientTransportInfo(std::shared_ptr<const vorn_common::Cipher> cipher_in,
                                         std::string assigned_ip_in, std::string session_id_in,
                                         NoncePrefix nonce_prefix_in, SocketAddr remote_addr_in)
    : cipher(std::move(cipher_in)),
      assigned_ip(std::move(assigned_ip_in)),
      session_id(std::move(session_id_in)),
      nonce_prefix(nonce_prefix_in),
      remote_addr(std::make_shared<const SocketAddr>(remote_addr_in)) {}

// The compare-exchange loop raises the floor to seq + 1 and retries with the reloaded floor when
// another thread got there first. Example: with the floor at 5, seq 7 sets it to 8 and is
// accepted; a later seq 6, or 7 again, is below 8 and is refused.
bool ClientTransportInfo::accept_roaming_candidate(uint64_t seq) {
  if (seq >= kServerSequenceStart) return false;
  uint64_t floor = roaming_floor_.load(std::memory_order_relaxed);
  do {
    if (seq < floor) return false;
  } while (!roaming_floor_.compare_exchange_weak(floor, seq + 1, std::memory_order_relaxed));
  return true;
}

ClientRegistry::ClientRegistry(IpPool pool)
    : clients_by_prefix_(std::make_shared<vorn_common::ShardedMap<NoncePrefix, SessionPtr>>()),
      clients_by_addr_(std::make_shared<vorn_common::ShardedMap<SocketAddr, SessionPtr>>()),
      quic_router_(
          std::make_shared<vorn_common::ShardedMap<uint32_t, vorn_common::Sender<Packet>>>()),
      pool_(std::move(pool)) {}

NetworkParams ClientRegistry::get_network_params() const {
  return {vorn_common::ipv4_to_string(pool_.netmask()),
          vorn_common::ipv4_to_string(pool_.gateway()), pool_.mtu()};
}

void ClientRegistry::pre_register_client(std::shared_ptr<ClientTransportInfo> info) {
  // The address is read before `info` is moved into the second map.
  const SocketAddr addr = *info->remote_addr_snapshot();
  kLog.info("[Registry] Pre-registered client {} for address {}", info->assigned_ip,
            vorn_common::to_string(addr));
  clients_by_prefix_->insert_or_assign(info->nonce_prefix, info);
  clients_by_addr_->insert_or_assign(addr, std::move(info));
}

void ClientRegistry::finalize_client(const std::string& assigned_ip,
                                     vorn_common::Sender<Packet> tx) {
  auto ip = vorn_common::parse_ipv4(assigned_ip);
  // A malformed address is ignored without logging.
  if (!ip) return;
  quic_router_->insert_or_assign(*ip, std::move(tx));
  kLog.info("[Registry] Finalized client {}. Total active clients: {}", assigned_ip,
            quic_router_->size());
}

void ClientRegistry::remove_client(ClientTransportInfo& info) {
  // Compares identity, so entries a newer session has since taken over are left in place.
  const auto is_this = [&info](const SessionPtr& v) { return v.get() == &info; };
  {
    std::lock_guard lock(info.addr_mu_);
    // The address below may already belong to a newer session.
    if (std::exchange(info.removed_, true)) return;
    const SocketAddr addr = *info.remote_addr_snapshot();
    if (auto ip = vorn_common::parse_ipv4(info.assigned_ip)) quic_router_->remove(*ip);
    clients_by_prefix_->remove_if(info.nonce_prefix, is_this);
    clients_by_addr_->remove_if(addr, is_this);
  }
  // The pool gets the address back only after every map entry for it is gone, outside the session
  // lock.
  if (auto ip = vorn_common::parse_ipv4(info.assigned_ip)) pool_.release(*ip);
  kLog.info("[Registry] Client {} removed.", info.assigned_ip);
}

bool ClientRegistry::bind_connection(ClientTransportInfo& info) {
  std::lock_guard lock(info.addr_mu_);
  // Once removed, a session cannot be bound, so no connection starts serving a reclaimed address.
  if (info.removed_) return false;
  info.bound_ = true;
  return true;
}

bool ClientRegistry::reclaim_if_unbound(ClientTransportInfo& info) {
  {
    std::lock_guard lock(info.addr_mu_);
    // A connection may wait long for its client's first packet, and removes
    // the session itself when it ends. While the session lives its address
    // is its own, so a delivery channel under it (an SSH session's) is its.
    if (info.removed_ || info.bound_) return false;
    auto ip = vorn_common::parse_ipv4(info.assigned_ip);
    // A delivery channel under the address means something serves the session, so it is kept.
    if (ip && quic_router_->contains(*ip)) return false;
  }
  // The lock is released first because remove_client takes the same non-recursive mutex. Its
  // removed_ check makes a repeated removal harmless.
  remove_client(info);
  return true;
}

std::shared_ptr<ClientTransportInfo> ClientRegistry::get_by_addr(const SocketAddr& addr) const {
  return clients_by_addr_->get(addr).value_or(nullptr);
}

std::shared_ptr<ClientTransportInfo> ClientRegistry::get_by_prefix(
    const NoncePrefix& prefix) const {
  return clients_by_prefix_->get(prefix).value_or(nullptr);
}

void ClientRegistry::update_client_addr(const std::shared_ptr<ClientTransportInfo>& info,
                                        const SocketAddr& addr) {
  // Called for every datagram: the usual case, no move, costs one load.
  if (*info->remote_addr_snapshot() == addr) return;
  std::lock_guard lock(info->addr_mu_);
  if (info->removed_) return;
  // Compared again under the lock: another mover may already have installed this same address.
  const auto old = info->exchange_remote_addr(addr);
  if (*old == addr) return;
  // Only this session's own entry moves: another session may have been
  // registered under the old address since.
  auto moved = clients_by_addr_->remove_if(
      *old, [&info](const SessionPtr& v) { return v.get() == info.get(); });
  // No entry of this session under the old address, for example because a newer session replaced
  // it, so nothing is re-inserted.
  if (!moved) return;
  clients_by_addr_->insert_or_assign(addr, std::move(*moved));
  kLog.info("[Registry] Client {} roamed from {} to {}", info->assigned_ip,
            vorn_common::to_string(*old), vorn_common::to_string(addr));
}

asio::awaitable<void> ClientRegistry::route_packet_to_client(std::string dest_ip,
                                                             Packet packet) const {
  auto ip = vorn_common::parse_ipv4(dest_ip);
  if (!ip) co_return;
  co_await route_packet_to_client(*ip, std::move(packet));
}

asio::awaitable<void> ClientRegistry::route_packet_to_client(uint32_t dest_ip,
                                                             Packet packet) const {
  // Stays Closed when the channel rejects the offer without being full, which leads to the warning
  // below.
  auto result = vorn_common::TrySend::Closed;
  // A copy of the sender only when the send has to wait, so the shard lock is
  // gone before it does.
  std::optional<vorn_common::Sender<Packet>> wait_on;
  const bool found = quic_router_->with_read(dest_ip, [&](const vorn_common::Sender<Packet>& tx) {
    result = tx.offer(packet);
    if (result == vorn_common::TrySend::Full) wait_on = tx;
  });
  // No channel under this address: the packet is dropped without a warning.
  if (!found) co_return;
  if (wait_on) {
    if (co_await wait_on->async_send(std::move(packet))) co_return;
  } else if (result == vorn_common::TrySend::Ok) {
    co_return;
  }
  kLog.warn("[Registry] Failed to route to {}: channel closed.",
            vorn_common::ipv4_to_string(dest_ip));
}

}  // namespace vorn_server

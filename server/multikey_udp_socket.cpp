/*
 * Puts session encryption between the QUIC endpoint and a raw UDP socket. try_receive pulls
 * datagrams in batches with recvmmsg and passes each one to classify. classify opens session
 * traffic in place into a receive slot and forwards other large datagrams to the handshake
 * channel. try_send seals each outgoing item through seal, which finds the session by destination
 * address, and pushes the results with sendmmsg. Neither call blocks; the QUIC side waits through
 * wait_readable or wait_writable and then retries.
 */
#include "server/multikey_udp_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include "common/encryption.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/padding_utils.hpp"
#include "common/transport.hpp"

namespace vorn_server {
namespace {

using vorn_common::Packet;
using vorn_common::RecvSlot;
using vorn_common::SendItem;
using vorn_common::SocketAddr;

constexpr vorn_common::log::Target kLog("vorn_server::multikey_udp_socket");

// Copies the address bytes the kernel wrote, truncated to what SocketAddr can hold, and sizes the
// result to match.
SocketAddr from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
  SocketAddr ep;
  std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, ep.capacity()));
  ep.resize(std::min<std::size_t>(len, ep.capacity()));
  return ep;
}

// Reads eight bytes as a big-endian number; bytes 00 00 00 00 00 00 00 01 give 1.
uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

MultiKeyVornUdpSocket::MultiKeyVornUdpSocket(std::shared_ptr<asio::ip::udp::socket> io,
                                             std::shared_ptr<ClientRegistry> registry,
                                             vorn_common::Sender<AuthDatagram> auth_tx,
                                             vorn_common::StealthConfig stealth_config)
    : io_(std::move(io)),
      registry_(std::move(registry)),
      auth_tx_(std::move(auth_tx)),
      stealth_config_(stealth_config),
      rx_bufs_(kBatch) {
  // The batch calls also pass MSG_DONTWAIT, so no read or write on this socket stalls the
  // executor.
  io_->non_blocking(true);
}

bool MultiKeyVornUdpSocket::classify(std::span<uint8_t> buf, const SocketAddr& from,
                                     RecvSlot& slot) {
  const std::size_t n = buf.size();
  if (n >= kMinPrefixedDatagram) {
    NoncePrefix prefix;
    std::copy_n(buf.begin(), prefix.size(), prefix.begin());
    if (auto session = registry_->get_by_prefix(prefix)) {
      // The prefix lookup only picks a key; a datagram counts as session traffic only if it opens
      // under that key.
      auto opened = vorn_common::unwrap_packet_in_place(*session->cipher, buf);
      if (opened) {
        // A replayed or reflected datagram opens as well; only a fresh
        // client sequence may move the session to a new address.
        if (session->accept_roaming_candidate(load_be64(buf.data() + 4))) {
          registry_->update_client_addr(session, from);
        }
        auto payload = *opened;
        // A payload longer than the slot buffer is dropped rather than truncated.
        if (payload.size() > slot.buf.size()) return false;
        std::memcpy(slot.buf.data(), payload.data(), payload.size());
        slot.len = payload.size();
        slot.from = from;
        return true;
      }
      // A datagram whose prefix matches but does not open falls through and may still be offered
      // to the handshake handler.
      kLog.warn("Session decryption failed for {}: {}", vorn_common::to_string(from),
                vorn_common::to_string(opened.error()));
    }
  }
  if (n >= kMinHandshakeDatagram) {
    // The packet is copied because the next recvmmsg reuses the receive buffer; try_send never
    // waits, so a full channel costs the datagram.
    if (auth_tx_.try_send(AuthDatagram(Packet::copy(buf), from)) != vorn_common::TrySend::Ok) {
      kLog.warn("[Socket] Auth channel full, dropping packet");
    }
    return false;
  }
  kLog.warn("[Socket] Dropping unknown/short packet from {}", vorn_common::to_string(from));
  return false;
}

std::size_t MultiKeyVornUdpSocket::try_receive(std::span<RecvSlot> slots) {
  std::size_t count = 0;
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iovs;
  std::array<sockaddr_storage, kBatch> addrs;
  while (count < slots.size()) {
    // Each datagram fills at most one slot, so never take more than remain:
    // junk does not use a slot, and a burst of it is drained in this call.
    const std::size_t want = std::min(kBatch, slots.size() - count);
    for (std::size_t i = 0; i < want; ++i) {
      // Headers are rebuilt each round because recvmmsg overwrites msg_len and msg_namelen;
      // reusing buffer i works because classify copies out what it keeps.
      iovs[i] = {rx_bufs_[i].data(), kSocketReceiveBuffer};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int got = ::recvmmsg(io_->native_handle(), msgs.data(), static_cast<unsigned>(want),
                         MSG_DONTWAIT, nullptr);
    if (got <= 0) break;  // would-block or an error: the caller waits for readiness again
    for (int i = 0; i < got; ++i) {
      const std::size_t len = msgs[i].msg_len;
      if (len == 0) continue;
      auto from = from_sockaddr(addrs[i], msgs[i].msg_hdr.msg_namelen);
      if (classify(std::span<uint8_t>(rx_bufs_[i].data(), len), from, slots[count])) ++count;
    }
    // A short batch means the socket is drained; with 40 slots the call first asks for 32 and, if
    // all 32 arrive, then for 8.
    if (static_cast<std::size_t>(got) < want) break;
  }
  return count;
}

asio::awaitable<void> MultiKeyVornUdpSocket::wait_readable() {
  co_await wait(asio::ip::udp::socket::wait_read);
}

asio::awaitable<void> MultiKeyVornUdpSocket::wait(asio::ip::udp::socket::wait_type type) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [this, type](auto handler) {
        // Asio lets one thread at a time start operations on a socket object,
        // and senders start their waits from several connections at once.
        std::lock_guard lock(wait_mu_);
        io_->async_wait(type, std::move(handler));
      },
      asio::use_awaitable);
}

std::optional<Packet> MultiKeyVornUdpSocket::seal(const SendItem& item) {
  auto session = registry_->get_by_addr(item.to);
  if (!session) return std::nullopt;  // QUIC only ever reaches registered addresses
  const uint64_t seq = session->next_sequence();
  const std::size_t total = item.data.size() + vorn_common::kSessionOverhead;
  uint16_t padding = vorn_common::calculate_padding_needed(total, stealth_config_.padding_step);
  // Padding is dropped rather than trimmed when it would overshoot: a 1440-byte total with 20
  // bytes of padding would make 1460, over 1450, so the datagram goes out at 1440.
  if (total + padding > kMaxPaddedDatagram) padding = 0;
  auto sealed =
      vorn_common::wrap_packet(*session->cipher, session->nonce_prefix, seq, item.data, padding);
  if (!sealed) {
    kLog.error("[Socket] Failed to wrap outgoing packet for {}: {}",
               vorn_common::to_string(item.to), vorn_common::to_string(sealed.error()));
    return std::nullopt;
  }
  return std::move(*sealed);
}

std::size_t MultiKeyVornUdpSocket::try_send(std::span<const SendItem> items) {
  std::size_t done = 0;
  while (done < items.size()) {
    std::array<Packet, kBatch> sealed;
    std::array<std::size_t, kBatch> item_of;
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iovs;
    std::size_t n = 0;
    std::size_t next = done;
    // Seals up to 32 deliverable items per round; item_of maps each sealed slot back to its index
    // in items for the return value.
    for (; next < items.size() && n < kBatch; ++next) {
      auto packet = seal(items[next]);
      if (!packet) continue;  // discarded counts as sent
      sealed[n] = std::move(*packet);
      item_of[n] = next;
      iovs[n] = {const_cast<uint8_t*>(sealed[n].data()), sealed[n].size()};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      // The destination address points into items, which stays valid for the whole call.
      msgs[n].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(items[next].to.data()));
      msgs[n].msg_hdr.msg_namelen = static_cast<socklen_t>(items[next].to.size());
      ++n;
    }
    std::size_t sent = 0;
    while (sent < n) {
      int r = ::sendmmsg(io_->native_handle(), msgs.data() + sent, static_cast<unsigned>(n - sent),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<std::size_t>(r);
        continue;
      }
      // Every item before item_of[sent] was sent or discarded, so the returned index tells the
      // caller where to resume.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The QUIC layer resends from this item once the socket is writable;
        // the resent datagram takes a new sequence number.
        return item_of[sent];
      }
      kLog.warn("[Socket] UDP send failed for {}: {}. QUIC will retransmit.",
                vorn_common::to_string(items[item_of[sent]].to), std::strerror(errno));
      ++sent;  // that datagram is lost; QUIC recovers it
    }
    // next has already moved past discarded items, so the next round starts after the last item
    // looked at.
    done = next;
  }
  // Reaching here means every item was sent, lost to a send error, or discarded for lack of a
  // session.
  return items.size();
}

asio::awaitable<void> MultiKeyVornUdpSocket::wait_writable() {
  co_await wait(asio::ip::udp::socket::wait_write);
}

SocketAddr MultiKeyVornUdpSocket::local_address() const {
  std::error_code ec;
  // Errors go into ec instead of being thrown.
  return io_->local_endpoint(ec);
}

}  // namespace vorn_server

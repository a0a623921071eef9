/*
 * Wraps another DatagramSocket so that each outgoing datagram is sealed with the session cipher,
 * the nonce prefix and a rising sequence number, and each incoming datagram is opened before the
 * caller sees it. Both directions work in batches of up to kBatch through the inner socket's
 * non-blocking calls. Readiness waits and the local address pass straight through to the inner
 * socket.
 */
#include "client/session_socket.hpp"

#include <cstring>

#include "common/encryption.hpp"
#include "common/padding_utils.hpp"
#include "common/transport.hpp"

namespace vorn_client {

using vorn_common::Packet;
using vorn_common::RecvSlot;
using vorn_common::SendItem;

namespace {
// When padding would push a datagram past this size, the datagram is sent with no padding at all.
constexpr std::size_t kMaxPaddedDatagram = 1450;
}

ClientSessionSocket::ClientSessionSocket(std::shared_ptr<vorn_common::DatagramSocket> inner,
                                         std::shared_ptr<const vorn_common::Cipher> cipher,
                                         std::array<uint8_t, 4> nonce_prefix, uint16_t padding_step)
    : inner_(std::move(inner)),
      cipher_(std::move(cipher)),
      nonce_prefix_(nonce_prefix),
      padding_step_(padding_step),
      rx_bufs_(kBatch) {}

std::size_t ClientSessionSocket::try_receive(std::span<RecvSlot> slots) {
  std::size_t count = 0;
  std::array<RecvSlot, kBatch> raw;
  while (count < slots.size()) {
    const std::size_t want = std::min(kBatch, slots.size() - count);
    // Raw datagrams land in this object's own buffers and are opened in place there, so the
    // caller's slots only ever receive plaintext.
    for (std::size_t i = 0; i < want; ++i) raw[i].buf = rx_bufs_[i];
    const std::size_t got = inner_->try_receive(std::span<RecvSlot>(raw.data(), want));
    for (std::size_t i = 0; i < got; ++i) {
      auto opened = vorn_common::unwrap_packet_in_place(
          *cipher_, std::span<uint8_t>(raw[i].buf.data(), raw[i].len));
      // A datagram that fails to open, or whose plaintext is larger than the caller's slot, takes
      // no slot, so count can end below got.
      if (!opened || opened->size() > slots[count].buf.size()) continue;  // not ours: dropped
      std::memcpy(slots[count].buf.data(), opened->data(), opened->size());
      slots[count].len = opened->size();
      slots[count].from = raw[i].from;
      ++count;
    }
    // A short batch means the inner socket has nothing more right now. A full batch loops again
    // until the caller's slots are filled.
    if (got < want) break;
  }
  return count;
}

std::size_t ClientSessionSocket::try_send(std::span<const SendItem> items) {
  std::array<Packet, kBatch> sealed;
  std::array<SendItem, kBatch> out;
  std::size_t done = 0;
  while (done < items.size()) {
    const std::size_t n = std::min(kBatch, items.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& item = items[done + i];
      const std::size_t total = item.data.size() + vorn_common::kSessionOverhead;
      uint16_t padding = vorn_common::calculate_padding_needed(total, padding_step_);
      if (total + padding > kMaxPaddedDatagram) padding = 0;
      // The counter only grows, and numbers taken for datagrams the inner socket declines are
      // never reused. Relaxed ordering is enough because only the uniqueness of each value
      // matters.
      auto seq = sequence_.fetch_add(1, std::memory_order_relaxed);
      auto packet = vorn_common::wrap_packet(*cipher_, nonce_prefix_, seq, item.data, padding);
      sealed[i] = packet ? std::move(*packet) : Packet();
      out[i] = SendItem{item.to, sealed[i].span()};
    }
    const std::size_t sent = inner_->try_send(std::span<const SendItem>(out.data(), n));
    done += sent;
    // done counts only the items the inner socket accepted, which tells the caller where to
    // resume.
    if (sent < n) break;
  }
  return done;
}

}  // namespace vorn_client

// The server's single UDP port, as the QUIC endpoint sees it.
//
// Receive path, per datagram:
//   1. datagrams of 12 bytes or fewer are junk;
//   2. the first 4 bytes name a session (nonce prefix) -> open it in place
//      under the session key; a datagram that opens is QUIC, handed up with
//      its source address (and may move the session, see below);
//   3. anything else of 78 bytes or more is offered to the handshake handler
//      without waiting; the rest is dropped.
// Send path, per QUIC datagram: the session registered at the destination
// seals it under the next server sequence, padded to the configured step while
// the result stays within 1450 bytes; no session means the datagram is
// silently discarded.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/ip/udp.hpp>

#include "common/channel.hpp"
#include "common/config.hpp"
#include "common/datagram_socket.hpp"
#include "server/auth_handler.hpp"
#include "server/client_registry.hpp"

namespace vorn_server {

inline constexpr std::size_t kSocketReceiveBuffer = 2048;
inline constexpr std::size_t kMinPrefixedDatagram = 13;
inline constexpr std::size_t kMinHandshakeDatagram = 78;
inline constexpr std::size_t kMaxPaddedDatagram = 1450;

// Thread-safety: one task receives; any number of tasks send.
class MultiKeyVornUdpSocket final : public vorn_common::DatagramSocket {
 public:
  MultiKeyVornUdpSocket(std::shared_ptr<asio::ip::udp::socket> io,
                        std::shared_ptr<ClientRegistry> registry,
                        vorn_common::Sender<AuthDatagram> auth_tx,
                        vorn_common::StealthConfig stealth_config);

  std::size_t try_receive(std::span<vorn_common::RecvSlot> slots) override;
  asio::awaitable<void> wait_readable() override;
  std::size_t try_send(std::span<const vorn_common::SendItem> items) override;
  asio::awaitable<void> wait_writable() override;
  vorn_common::SocketAddr local_address() const override;

  // Classifies one received datagram (already in `buf`, which it may open in
  // place); fills `slot` and returns true when it is a QUIC datagram.
  bool classify(std::span<uint8_t> buf, const vorn_common::SocketAddr& from,
                vorn_common::RecvSlot& slot);
  // Seals one outgoing QUIC datagram; empty when it has to be discarded.
  std::optional<vorn_common::Packet> seal(const vorn_common::SendItem& item);

 private:
  static constexpr std::size_t kBatch = 32;
  asio::awaitable<void> wait(asio::ip::udp::socket::wait_type type);

  std::shared_ptr<asio::ip::udp::socket> io_;
  std::shared_ptr<ClientRegistry> registry_;
  vorn_common::Sender<AuthDatagram> auth_tx_;
  vorn_common::StealthConfig stealth_config_;
  std::mutex wait_mu_;
  // Receive buffers; only the receiving task touches them.
  std::vector<std::array<uint8_t, kSocketReceiveBuffer>> rx_bufs_;
};

}  // namespace vorn_server

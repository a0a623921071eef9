// The client's side of the sealed datagram layer: every QUIC datagram to the
// server leaves as a session datagram (prefix, client sequence from 0, padded
// to the configured step), and only datagrams that open under the session key
// reach QUIC.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "common/datagram_socket.hpp"

namespace vorn_common {
class Cipher;
}

namespace vorn_client {

class ClientSessionSocket final : public vorn_common::DatagramSocket {
 public:
  ClientSessionSocket(std::shared_ptr<vorn_common::DatagramSocket> inner,
                      std::shared_ptr<const vorn_common::Cipher> cipher,
                      std::array<uint8_t, 4> nonce_prefix, uint16_t padding_step);

  std::size_t try_receive(std::span<vorn_common::RecvSlot> slots) override;
  asio::awaitable<void> wait_readable() override { return inner_->wait_readable(); }
  std::size_t try_send(std::span<const vorn_common::SendItem> items) override;
  asio::awaitable<void> wait_writable() override { return inner_->wait_writable(); }
  vorn_common::SocketAddr local_address() const override { return inner_->local_address(); }

 private:
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kBuffer = 2048;

  std::shared_ptr<vorn_common::DatagramSocket> inner_;
  std::shared_ptr<const vorn_common::Cipher> cipher_;
  std::array<uint8_t, 4> nonce_prefix_;
  uint16_t padding_step_;
  // The client numbers its datagrams from 0; the server numbers its own from
  // 2^63, so the shared key never sees a nonce twice.
  std::atomic<uint64_t> sequence_{0};
  std::vector<std::array<uint8_t, kBuffer>> rx_bufs_;
};

}  // namespace vorn_client

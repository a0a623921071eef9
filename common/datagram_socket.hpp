// The datagram interface the QUIC endpoint runs on, and its plain UDP form.
//
// The endpoint never touches a socket directly: whatever sits below it (plain
// UDP, a layer that seals every datagram per session, an in-memory link in
// tests) implements DatagramSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/net.hpp"
#include "common/packet.hpp"
#include "common/result.hpp"

namespace vorn_common {

// One receive buffer. The socket writes the datagram into `buf` and sets `len`
// and `from`; a datagram longer than `buf` is dropped, never delivered cut.
struct RecvSlot {
  std::span<uint8_t> buf;
  std::size_t len = 0;
  SocketAddr from;
};

struct SendItem {
  SocketAddr to;
  ByteView data;
};

// Thread-safety: a single task receives (try_receive / wait_readable), while
// any number of tasks may call try_send / wait_writable concurrently.
// Waits honour Asio per-operation cancellation (a cancelled wait throws
// asio::error::operation_aborted through the awaitable).
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Fills up to slots.size() slots from the front without waiting and returns
  // how many were filled; 0 means nothing is queued right now.
  virtual std::size_t try_receive(std::span<RecvSlot> slots) = 0;
  // Completes when try_receive may have something (spurious wake-ups allowed).
  virtual asio::awaitable<void> wait_readable() = 0;

  // Sends items from the front without waiting and returns how many were
  // handed on; fewer than items.size() means the next one would block. Errors
  // other than would-block count as sent: the datagram is lost, and QUIC
  // recovers it like any other loss.
  virtual std::size_t try_send(std::span<const SendItem> items) = 0;
  // Completes when try_send may make progress again.
  virtual asio::awaitable<void> wait_writable() = 0;

  virtual SocketAddr local_address() const = 0;
};

// Non-blocking UDP: batches go through recvmmsg/sendmmsg, sends never raise
// SIGPIPE, readiness comes from the io_context's reactor.
class UdpDatagramSocket final : public DatagramSocket {
 public:
  // Binds to `local` (port 0 picks a free port).
  static Result<std::shared_ptr<UdpDatagramSocket>> bind(asio::any_io_executor ex,
                                                         const SocketAddr& local);
  // Takes over an already bound socket.
  UdpDatagramSocket(asio::ip::udp::socket socket);  // NOLINT(google-explicit-constructor)

  std::size_t try_receive(std::span<RecvSlot> slots) override;
  asio::awaitable<void> wait_readable() override;
  std::size_t try_send(std::span<const SendItem> items) override;
  asio::awaitable<void> wait_writable() override;
  SocketAddr local_address() const override { return local_; }

  // The underlying socket, e.g. for direct sends beside the endpoint. Its
  // waits must not be started concurrently with this object's own.
  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::ip::udp::socket socket_;
  SocketAddr local_;
  // Asio allows one thread at a time to start operations on a socket object;
  // senders on different connections reach wait_writable concurrently.
  std::mutex wait_mu_;
};

}  // namespace vorn_common

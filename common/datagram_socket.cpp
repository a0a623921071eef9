#include "common/datagram_socket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn_common {
namespace {

// Large enough to drain a burst per system call, small enough for the stack.
constexpr std::size_t kMaxBatch = 64;
// The default buffers (about 200 KiB) overflow under a QUIC sender's bursts,
// and every overflow is a loss the congestion controller answers. The kernel
// caps the request at net.core.[rw]mem_max.
constexpr int kSocketBuffer = 4 << 20;

}  // namespace

Result<std::shared_ptr<UdpDatagramSocket>> UdpDatagramSocket::bind(asio::any_io_executor ex,
                                                                   const SocketAddr& local) {
  asio::ip::udp::socket socket(ex);
  std::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  }
  if (ec)
    return fail(fmt::format("Failed to bind UDP socket to {}: {}", to_string(local), ec.message()));
  return std::make_shared<UdpDatagramSocket>(std::move(socket));
}

UdpDatagramSocket::UdpDatagramSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  std::error_code ec;
  socket_.non_blocking(true, ec);
  local_ = socket_.local_endpoint(ec);
}

std::size_t UdpDatagramSocket::try_receive(std::span<RecvSlot> slots) {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iov;
  std::array<sockaddr_storage, kMaxBatch> addrs;
  std::size_t filled = 0;
  while (filled < slots.size()) {
    const std::size_t n = std::min(kMaxBatch, slots.size() - filled);
    for (std::size_t i = 0; i < n; ++i) {
      auto& slot = slots[filled + i];
      iov[i] = {slot.buf.data(), slot.buf.size()};
      std::memset(&msgs[i], 0, sizeof(mmsghdr));
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n),
                               MSG_DONTWAIT, nullptr);
    if (got <= 0) break;  // would block, or an error the next wait will surface again
    // Truncated datagrams are dropped; later ones move down over their slot.
    const std::size_t base = filled;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const auto& m = msgs[i];
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
      auto& slot = slots[filled];
      if (m.msg_len > slot.buf.size() || m.msg_hdr.msg_namelen > slot.from.capacity()) continue;
      if (filled != base + i) std::memmove(slot.buf.data(), slots[base + i].buf.data(), m.msg_len);
      slot.len = m.msg_len;
      std::memcpy(slot.from.data(), &addrs[i], m.msg_hdr.msg_namelen);
      slot.from.resize(m.msg_hdr.msg_namelen);
      ++filled;
    }
    if (static_cast<std::size_t>(got) < n) break;
  }
  return filled;
}

asio::awaitable<void> UdpDatagramSocket::wait_readable() {
  auto init = [this](auto handler) {
    std::lock_guard lock(wait_mu_);
    socket_.async_wait(asio::ip::udp::socket::wait_read, std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(init), asio::use_awaitable);
}

std::size_t UdpDatagramSocket::try_send(std::span<const SendItem> items) {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iov;
  std::size_t done = 0;
  while (done < items.size()) {
    const std::size_t n = std::min(kMaxBatch, items.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& item = items[done + i];
      iov[i] = {const_cast<uint8_t*>(item.data.data()), item.data.size()};
      std::memset(&msgs[i], 0, sizeof(mmsghdr));
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(item.to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(item.to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
      // sendmmsg reports only the first datagram's error; that one is lost.
      ++done;
      continue;
    }
    done += static_cast<std::size_t>(sent);
    // A short count means the next datagram hit an error: retry from it so
    // that a would-block surfaces as such and other errors skip one datagram.
  }
  return done;
}

asio::awaitable<void> UdpDatagramSocket::wait_writable() {
  auto init = [this](auto handler) {
    std::lock_guard lock(wait_mu_);
    socket_.async_wait(asio::ip::udp::socket::wait_write, std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace vorn_common

// In-memory datagram sockets joined by one link with seeded loss,
// duplication, reordering and would-block, for tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "common/datagram_socket.hpp"

namespace vorn_test {

struct LinkConditions {
  double loss = 0;       // probability a datagram is dropped
  double duplicate = 0;  // probability it arrives twice
  double reorder = 0;    // probability it is held back and arrives late
  std::chrono::microseconds reorder_delay{800};
  double would_block = 0;           // probability try_send stops at a datagram
  std::size_t queue_limit = 16384;  // datagrams queued per socket; more are dropped
  uint64_t seed = 1;
};

class MemoryLink {
 public:
  struct Stats {
    uint64_t sent = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
  };

  static std::shared_ptr<MemoryLink> create(asio::any_io_executor ex, LinkConditions c = {});
  ~MemoryLink();

  // A socket bound to `addr` on this link.
  std::shared_ptr<vorn_common::DatagramSocket> add_socket(const vorn_common::SocketAddr& addr);
  // From now on the socket sends from, and is reached at, `addr` only (what a
  // NAT rebinding looks like to the other side).
  void rebind(const std::shared_ptr<vorn_common::DatagramSocket>& socket,
              const vorn_common::SocketAddr& addr);
  void set_conditions(const LinkConditions& c);
  Stats stats() const;

 private:
  struct State;
  class Socket;
  MemoryLink(asio::any_io_executor ex, LinkConditions c);
  std::shared_ptr<State> state_;
};

}  // namespace vorn_test

/*
 * Tests ClientRegistry, which hands out tunnel addresses from an IpPool and maps sessions by nonce
 * prefix and by remote socket address. It also routes packets to finalized clients through
 * channels. The file also tests ClientTransportInfo's sequence counter and its roaming filter.
 * Sessions enter through add_session, which allocates an address and pre-registers the session as
 * the handshake does, and finalize_client then attaches a packet sender for that address. The
 * tests cover roaming between remote addresses, removal that tolerates repeated calls and stale
 * sessions, routing that logs and drops its failures, and reclaiming sessions that nothing has
 * bound or finalized.
 */
#include "server/client_registry.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/runtime.hpp"
#include "tests/support/log_capture.hpp"

namespace vorn_server {
namespace {

using vorn_common::make_channel;
using vorn_common::Runtime;

// Turns dotted text into the numeric form that IpPool and allocate_ip use; the text is
// dereferenced unchecked, so it must parse.
uint32_t ip(const char* text) { return *vorn_common::parse_ipv4(text); }

// Builds a remote socket address from a literal IPv4 or IPv6 host and a port.
SocketAddr addr(const char* host, unsigned short port) {
  return SocketAddr(asio::ip::make_address(host), port);
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest()
      : registry(
            IpPool(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.2"), 1400)) {}

  // Allocates an address and pre-registers a session for it, as the
  // handshake does.
  std::shared_ptr<ClientTransportInfo> add_session(NoncePrefix prefix, SocketAddr remote) {
    auto a = registry.allocate_ip();
    EXPECT_TRUE(a);
    // The session has no connection (nullptr); it gets the allocated address as text plus the
    // given prefix and remote address.
    auto info = std::make_shared<ClientTransportInfo>(nullptr, vorn_common::ipv4_to_string(*a),
                                                      "seid", prefix, remote);
    registry.pre_register_client(info);
    return info;
  }

  // Declared before registry so the capture exists before the registry is built.
  vorn_test::LogCapture log{"info"};
  ClientRegistry registry;
};

TEST_F(RegistryTest, NetworkParamsAndRegistration) {
  const auto p = registry.get_network_params();
  EXPECT_EQ(p.netmask, "255.255.255.0");
  EXPECT_EQ(p.gateway, "10.0.0.1");
  EXPECT_EQ(p.mtu, 1400);

  auto s = add_session({1, 2, 3, 4}, addr("1.2.3.4", 5000));
  EXPECT_EQ(s->assigned_ip, "10.0.0.3");
  EXPECT_EQ(registry.get_by_prefix({1, 2, 3, 4}), s);
  EXPECT_EQ(registry.get_by_addr(addr("1.2.3.4", 5000)), s);
  EXPECT_EQ(registry.get_by_prefix({1, 2, 3, 5}), nullptr);
  EXPECT_TRUE(log.contains("[Registry] Pre-registered client 10.0.0.3 for address 1.2.3.4:5000"));

  registry.remove_client(*s);
  EXPECT_EQ(registry.get_by_prefix({1, 2, 3, 4}), nullptr);
  EXPECT_EQ(registry.get_by_addr(addr("1.2.3.4", 5000)), nullptr);
  EXPECT_TRUE(log.contains("[Registry] Client 10.0.0.3 removed."));
  // After removal the address returns to the pool and is the next one allocated.
  EXPECT_EQ(registry.allocate_ip(), ip("10.0.0.3"));
}

TEST_F(RegistryTest, RoamingMovesTheAddressEntryAndLogsOnce) {
  auto s = add_session({9, 9, 9, 9}, addr("1.2.3.4", 5000));
  registry.update_client_addr(s, addr("1.2.3.4", 6000));
  EXPECT_EQ(registry.get_by_addr(addr("1.2.3.4", 6000)), s);
  EXPECT_EQ(registry.get_by_addr(addr("1.2.3.4", 5000)), nullptr);
  // The session's own remote address follows the move as well, not just the registry's lookup
  // entry.
  EXPECT_EQ(*s->remote_addr_snapshot(), addr("1.2.3.4", 6000));
  EXPECT_EQ(log.count("[Registry] Client 10.0.0.3 roamed from 1.2.3.4:5000 to 1.2.3.4:6000"), 1u);

  // Same address again: nothing changes, nothing is logged.
  registry.update_client_addr(s, addr("1.2.3.4", 6000));
  EXPECT_EQ(registry.get_by_addr(addr("1.2.3.4", 6000)), s);
  EXPECT_EQ(log.count("roamed"), 1u);

  // IPv6 addresses print in brackets.
  registry.update_client_addr(s, addr("::1", 7000));
  EXPECT_EQ(registry.get_by_addr(addr("::1", 7000)), s);
  EXPECT_TRUE(log.contains("roamed from 1.2.3.4:6000 to [::1]:7000"));
}

TEST_F(RegistryTest, OlderSessionOfTheSameAddressCannotDisturbTheNewerOne) {
  const SocketAddr x = addr("5.6.7.8", 4000);
  auto older = add_session({1, 1, 1, 1}, x);
  auto newer = add_session({2, 2, 2, 2}, x);  // the client reconnected from the same port
  // A second pre-registration from the same remote address takes over that address's entry.
  EXPECT_EQ(registry.get_by_addr(x), newer);

  // A late datagram of the older session from elsewhere must not carry the
  // newer session's entry along.
  registry.update_client_addr(older, addr("5.6.7.8", 4001));
  // The older session's move is ignored entirely: the newer session keeps x, and the new address
  // maps to nothing.
  EXPECT_EQ(registry.get_by_addr(x), newer);
  EXPECT_EQ(registry.get_by_addr(addr("5.6.7.8", 4001)), nullptr);
  EXPECT_FALSE(log.contains("roamed"));

  // Removing the older session deletes only its own prefix entry and leaves the newer session's
  // address entry in place.
  registry.remove_client(*older);
  EXPECT_EQ(registry.get_by_addr(x), newer);
  EXPECT_EQ(registry.get_by_prefix({2, 2, 2, 2}), newer);
  EXPECT_EQ(registry.get_by_prefix({1, 1, 1, 1}), nullptr);
}

// Session a is removed, and its address is reused by b. Removing a again must not free b's
// address, log a second removal or drop b's finalized entry.
TEST_F(RegistryTest, RemovingTwiceDoesNotReleaseAnAddressSomeoneElseHolds) {
  auto a = add_session({1, 0, 0, 0}, addr("1.1.1.1", 1));
  registry.remove_client(*a);
  auto b = add_session({2, 0, 0, 0}, addr("2.2.2.2", 2));
  // The pool hands the freed address straight back, so a and b both hold 10.0.0.3.
  ASSERT_EQ(b->assigned_ip, a->assigned_ip);
  auto [tx, rx] = make_channel<Packet>(4);
  registry.finalize_client(b->assigned_ip, tx);

  registry.remove_client(*a);
  EXPECT_EQ(log.count("removed."), 1u);
  EXPECT_EQ(registry.active_clients(), 1u);
  EXPECT_NE(registry.allocate_ip(), ip(b->assigned_ip.c_str()));
  // Nor can a removed session be moved back in.
  registry.update_client_addr(a, addr("3.3.3.3", 3));
  EXPECT_EQ(registry.get_by_addr(addr("3.3.3.3", 3)), nullptr);
}

TEST_F(RegistryTest, RoutingDeliversDropsAndWarns) {
  auto rt = std::move(*Runtime::create(1));
  auto [tx1, rx1] = make_channel<Packet>(4);
  auto [tx2, rx2] = make_channel<Packet>(4);
  registry.finalize_client("10.0.0.3", std::move(tx1));
  registry.finalize_client("10.0.0.3", std::move(tx2));  // replaces the first
  // Each finalization logs a count of 1, because the second one replaces the entry stored under
  // the same address rather than adding a new one.
  EXPECT_EQ(log.count("[Registry] Finalized client 10.0.0.3. Total active clients: 1"), 2u);
  // The registry held the only sender of the first channel.
  EXPECT_FALSE(rt->block_on(rx1.async_receive()).has_value());

  // A delivered packet arrives unchanged on the channel that replaced the first.
  rt->block_on(registry.route_packet_to_client("10.0.0.3", Packet::copy("\x45 one")));
  EXPECT_EQ(rx2.try_receive(), Packet::copy("\x45 one"));

  log.clear();
  // A packet for an address with no finalized client is dropped without logging.
  rt->block_on(registry.route_packet_to_client("10.0.0.9", Packet::copy("lost")));
  EXPECT_EQ(log.text(), "");

  rx2 = {};  // the session's transmit side has gone
  rt->block_on(registry.route_packet_to_client("10.0.0.3", Packet::copy("a")));
  rt->block_on(registry.route_packet_to_client("10.0.0.3", Packet::copy("b")));
  // Every failed send logs, and the entry is not removed, so the second send fails the same way
  // instead of being dropped silently.
  EXPECT_EQ(log.count("[Registry] Failed to route to 10.0.0.3: channel closed."), 2u);
}

TEST_F(RegistryTest, RoutingWaitsForRoomWithoutBlockingTheRegistry) {
  // The runtime runs two threads; the send spawned below runs on it while the test thread keeps
  // calling the registry directly.
  auto rt = std::move(*Runtime::create(2));
  auto [tx, rx] = make_channel<Packet>(1);
  registry.finalize_client("10.0.0.3", std::move(tx));
  // The channel holds one packet, so this packet fills it and the next send must wait.
  rt->block_on(registry.route_packet_to_client("10.0.0.3", Packet::copy("1")));
  std::atomic<bool> delivered{false};
  asio::co_spawn(
      rt->executor(),
      [&]() -> asio::awaitable<void> {
        co_await registry.route_packet_to_client("10.0.0.3", Packet::copy("2"));
        delivered = true;
      },
      asio::detached);
  // While that send waits on the full channel, writers of the same map go on.
  auto [other_tx, other_rx] = make_channel<Packet>(1);
  registry.finalize_client("10.0.0.4", std::move(other_tx));
  EXPECT_EQ(registry.active_clients(), 2u);
  // Taking the first packet frees room, which lets the waiting send complete.
  EXPECT_EQ(rx.try_receive(), Packet::copy("1"));
  // Polls for up to about two seconds for the spawned send to finish.
  for (int i = 0; i < 2000 && !delivered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(delivered);
  EXPECT_EQ(rx.try_receive(), Packet::copy("2"));
}

// Server sequences start at 2^63 = 9223372036854775808 and rise by one per call, which keeps them
// above every sequence the roaming filter accepts from clients.
TEST(ClientTransportInfoTest, ServerSequenceStartsAtTwoToTheSixtyThird) {
  ClientTransportInfo s(nullptr, "10.0.0.3", "seid", {0, 0, 0, 0}, SocketAddr());
  EXPECT_EQ(s.next_sequence(), uint64_t{1} << 63);
  EXPECT_EQ(s.next_sequence(), (uint64_t{1} << 63) + 1);
}

// accept_roaming_candidate accepts a sequence only if it is below 2^63 and higher than every
// sequence accepted so far; the first 0 counts as higher.
TEST(ClientTransportInfoTest, OnlyFreshClientSequencesMayMoveTheSession) {
  ClientTransportInfo s(nullptr, "10.0.0.3", "seid", {0, 0, 0, 0}, SocketAddr());
  struct Step {
    uint64_t seq;
    bool moves;
  };
  constexpr uint64_t kTop = uint64_t{1} << 63;
  const Step steps[] = {
      {0, true},          // the client's first datagram
      {0, false},         // replayed
      {5, true},          // gaps are fine
      {3, false},         // late or reordered
      {kTop, false},      // a server sequence reflected back
      {kTop + 9, false},  //
      {~uint64_t{0}, false},
      {6, true},         // the reflected ones did not raise the bar
      {kTop - 1, true},  // the highest client sequence
      {kTop - 1, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.seq);
    EXPECT_EQ(s.accept_roaming_candidate(st.seq), st.moves);
  }
}

// Four threads each offer the sequences 0 through 19999. Each sequence may be accepted at most
// once. The last one is always accepted exactly once, since nothing higher is ever offered to
// raise the bar past it.
TEST(ClientTransportInfoTest, ConcurrentCandidatesAcceptEachSequenceAtMostOnce) {
  ClientTransportInfo s(nullptr, "10.0.0.3", "seid", {0, 0, 0, 0}, SocketAddr());
  constexpr uint64_t kSeqs = 20000;
  std::vector<std::atomic<int>> accepted(kSeqs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (uint64_t q = 0; q < kSeqs; ++q) {
        if (s.accept_roaming_candidate(q)) ++accepted[q];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (uint64_t q = 0; q < kSeqs; ++q) ASSERT_LE(accepted[q].load(), 1) << "sequence " << q;
  EXPECT_EQ(accepted[kSeqs - 1].load(), 1);
}

// reclaim_if_unbound frees only a session that has neither a bound connection nor a finalized
// channel, and it succeeds only once per session.
TEST_F(RegistryTest, OnlySessionsNothingServesAreReclaimed) {
  auto plain = add_session({1, 0, 0, 1}, addr("1.2.3.4", 1));
  auto bound = add_session({1, 0, 0, 2}, addr("1.2.3.4", 2));
  auto finalized = add_session({1, 0, 0, 3}, addr("1.2.3.4", 3));
  EXPECT_TRUE(registry.bind_connection(*bound));
  auto [tx, rx] = make_channel<Packet>(4);
  registry.finalize_client(finalized->assigned_ip, tx);

  EXPECT_FALSE(registry.reclaim_if_unbound(*bound));
  EXPECT_FALSE(registry.reclaim_if_unbound(*finalized));
  EXPECT_TRUE(registry.reclaim_if_unbound(*plain));
  EXPECT_FALSE(registry.reclaim_if_unbound(*plain));
  EXPECT_EQ(registry.get_by_prefix({1, 0, 0, 1}), nullptr);
  // Of the three allocated addresses, only the one plain held went back, which leaves 2 in use.
  EXPECT_EQ(registry.ip_pool().used_count(), 2u);
  // A connection arriving after the reclaim finds nothing to serve.
  EXPECT_FALSE(registry.bind_connection(*plain));
}

}  // namespace
}  // namespace vorn_server

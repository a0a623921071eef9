/*
 * Tests MultiKeyVornUdpSocket, the server UDP socket that serves many client sessions at once. In
 * classify, a datagram whose leading bytes match a registered session's prefix is opened with that
 * session's cipher and written into the QUIC receive slot. A datagram that matches no session, or
 * fails to open, is queued unchanged on the auth channel if it is large enough, and anything else
 * is dropped with a log line. On the way out, seal encrypts with the session found by address,
 * takes a fresh server sequence and applies optional padding, and try_send silently skips
 * addresses that have no session. The fixture pre-registers one session, and every test builds its
 * socket on that shared registry.
 */
#include "server/multikey_udp_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/encryption.hpp"
#include "common/net.hpp"
#include "common/transport.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sodium.hpp"

namespace vorn_server {
namespace {

using vorn_common::Bytes;
using vorn_common::Cipher;
using vorn_common::Packet;
using vorn_common::RecvSlot;
using vorn_common::SendItem;
using vorn_common::SocketAddr;
using vorn_common::StealthConfig;
using vorn_common::TrySend;

SocketAddr loopback(uint16_t port) { return SocketAddr(asio::ip::make_address("127.0.0.1"), port); }

// Parses a dotted quad for IpPool's arguments; value() throws if a literal is malformed.
uint32_t ip(const char* text) { return vorn_common::parse_ipv4(text).value(); }

// Reads bytes 4 to 11 as a big-endian integer, the sequence number that a sealed datagram carries
// in the clear after the 4-byte prefix. For example, seven zero bytes followed by 01 give 1.
uint64_t clear_sequence(const Packet& datagram) {
  uint64_t v = 0;
  for (int i = 4; i < 12; ++i) v = (v << 8) | datagram[static_cast<std::size_t>(i)];
  return v;
}

// Deterministic filler in which byte i is seed + 13·i modulo 256, for example 9, 22, 35 for seed
// 9. Different seeds and lengths give payloads that can be told apart without randomness.
Bytes pattern(std::size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

class MultiKeySocketTest : public ::testing::Test {
 protected:
  // A random key for each test means a datagram from one test can never open under another test's
  // cipher. The session is pre-registered at client_addr_ with kPrefix, so classify can find it by
  // prefix and seal can find it by address.
  MultiKeySocketTest() {
    std::array<uint8_t, 32> key;
    randombytes_buf(key.data(), key.size());
    cipher_ = Cipher::make(key);
    session_ =
        std::make_shared<ClientTransportInfo>(cipher_, "10.0.0.3", "seid", kPrefix, client_addr_);
    registry_->pre_register_client(session_);
  }

  std::unique_ptr<MultiKeyVornUdpSocket> make_socket(StealthConfig stealth = {},
                                                     std::size_t auth_capacity = 1024) {
    // The receiver is kept in auth_rx_ so tests can see what classify queues, and a sender copy in
    // auth_tx_ lets a test fill the channel itself. The capacity sets how many datagrams fit
    // before the channel is full.
    auto [tx, rx] = vorn_common::make_channel<AuthDatagram>(auth_capacity);
    auth_rx_ = std::move(rx);
    auth_tx_ = tx;
    return std::make_unique<MultiKeyVornUdpSocket>(server_io_, registry_, std::move(tx), stealth);
  }

  // A datagram of the session as its client would send it.
  Bytes client_datagram(uint64_t seq, const Bytes& payload) const {
    // Seals payload under the fixture session's cipher and prefix at sequence seq; value() throws
    // if sealing fails, which fails the test.
    return vorn_common::wrap_packet(*cipher_, kPrefix, seq, payload, 0).value().to_vector();
  }

  static constexpr NoncePrefix kPrefix = {0xa1, 0xb2, 0xc3, 0xd4};
  asio::io_context io_;
  // Bound to an ephemeral loopback port so that Peer sockets can exchange real datagrams with it.
  std::shared_ptr<asio::ip::udp::socket> server_io_ =
      std::make_shared<asio::ip::udp::socket>(io_, loopback(0));
  std::shared_ptr<ClientRegistry> registry_ = std::make_shared<ClientRegistry>(
      IpPool(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.2"), 1400));
  SocketAddr client_addr_ = loopback(50001);
  std::shared_ptr<const Cipher> cipher_;
  std::shared_ptr<ClientTransportInfo> session_;
  vorn_common::Sender<AuthDatagram> auth_tx_;
  vorn_common::Receiver<AuthDatagram> auth_rx_;
};

TEST_F(MultiKeySocketTest, ClassifiesEachDatagramOnce) {
  vorn_test::LogCapture cap("debug");
  auto socket = make_socket();
  const auto from = loopback(50009);
  const std::string src = "127.0.0.1:50009";
  // Starts with the registered prefix but is filler after it, so the datagram is matched to the
  // session yet can never be opened.
  auto with_prefix = [](std::size_t n) {
    Bytes b = pattern(n);
    std::copy(kPrefix.begin(), kPrefix.end(), b.begin());
    return b;
  };
  auto forged = client_datagram(0, pattern(162));
  // Flipping one bit in the last byte, inside the authentication tag, keeps the prefix intact but
  // makes opening fail.
  forged.back() ^= 1;

  struct Case {
    const char* name;
    Bytes datagram;
    bool to_quic;
    bool to_handshake;
    const char* session_error;  // nullptr: no opening attempt is logged
  };
  // The sizes mark the thresholds. At 12 bytes no opening is attempted even with a matching
  // prefix; at 20 bytes the session is tried and fails as too short. Unmatched data needs at least
  // 78 bytes to be queued for the handshake. A datagram that matches a prefix but fails to open
  // still falls through to the handshake queue.
  const Case cases[] = {
      {"12 bytes with a session's prefix", with_prefix(12), false, false, nullptr},
      {"20 bytes with a session's prefix", with_prefix(20), false, false, "Packet too short"},
      {"77 bytes of nobody's", pattern(77, 9), false, false, nullptr},
      {"78 bytes of nobody's", pattern(78, 9), false, true, nullptr},
      {"200 bytes with a wrong tag", forged, false, true, "Decryption failed"},
      {"a session datagram", client_datagram(0, pattern(300)), true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    Bytes buf = c.datagram;
    std::array<uint8_t, 2048> out{};
    RecvSlot slot{out, 0, {}};
    // classify returns true only when it filled the slot with opened QUIC data; in that case the
    // slot holds the plaintext and the sender.
    EXPECT_EQ(socket->classify(buf, from, slot), c.to_quic);
    if (c.to_quic) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(slot.len)), pattern(300));
      EXPECT_EQ(slot.from, from);
    }
    auto queued = auth_rx_.try_receive();
    ASSERT_EQ(queued.has_value(), c.to_handshake);
    if (queued) {
      // The handshake handler gets the datagram exactly as it arrived.
      EXPECT_EQ(queued->first.to_vector(), c.datagram);
      EXPECT_EQ(queued->second, from);
    }
    // Exactly one drop line is expected for each datagram that went nowhere, and none for a
    // datagram that was used.
    EXPECT_EQ(cap.count("[Socket] Dropping unknown/short packet from " + src),
              (c.to_quic || c.to_handshake) ? 0u : 1u)
        << cap.text();
    if (c.session_error != nullptr) {
      EXPECT_EQ(
          cap.count(std::string("Session decryption failed for ") + src + ": " + c.session_error),
          1u)
          << cap.text();
    } else {
      EXPECT_FALSE(cap.contains("Session decryption failed")) << cap.text();
    }
  }
}

TEST_F(MultiKeySocketTest, HandshakeBacklogNeverHoldsUpSessions) {
  struct Case {
    const char* name;
    bool receiver_gone;
  };
  // A full channel and a channel with no reader must both drop only the handshake datagram; a
  // session datagram right after it must still be opened into the slot.
  for (const Case& c : {Case{"channel full", false}, Case{"handler gone", true}}) {
    SCOPED_TRACE(c.name);
    vorn_test::LogCapture cap("debug");
    auto socket = make_socket({}, 1024);
    if (c.receiver_gone) {
      // Assigning an empty receiver releases the one make_socket created, so the channel is left
      // with no reader.
      auth_rx_ = vorn_common::Receiver<AuthDatagram>();
    } else {
      // Fills the channel to its capacity of 1024 with dummy entries, so the next handshake
      // datagram cannot be queued.
      for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(auth_tx_.try_send(AuthDatagram(Packet(), loopback(1))), TrySend::Ok);
      }
    }
    std::array<uint8_t, 2048> out{};
    RecvSlot slot{out, 0, {}};
    Bytes hello = pattern(120);
    EXPECT_FALSE(socket->classify(hello, loopback(50002), slot));
    // The same drop line is logged whether the channel is full or its reader is gone.
    EXPECT_EQ(cap.count("[Socket] Auth channel full, dropping packet"), 1u);
    Bytes session = client_datagram(0, pattern(40));
    EXPECT_TRUE(socket->classify(session, client_addr_, slot));
    EXPECT_EQ(slot.len, 40u);
  }
}

// The client's end of a loopback exchange with the server socket.
struct Peer {
  explicit Peer(asio::io_context& io) : socket(io, loopback(0)) {}
  void send(const Bytes& b, const SocketAddr& to) { socket.send_to(asio::buffer(b), to); }
  // Waits up to timeout_ms for one datagram with poll, so a missing reply fails the test instead
  // of hanging it. Returns nullopt on a timeout or a receive error.
  std::optional<Bytes> receive(int timeout_ms = 5000) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    // 4096 bytes is more than any datagram these tests send, so nothing is truncated.
    Bytes buf(4096);
    auto n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  asio::ip::udp::socket socket;
};

TEST_F(MultiKeySocketTest, JunkIsDrainedWithoutUsingSlots) {
  vorn_test::LogCapture cap("debug");
  auto socket = make_socket();
  Peer peer(io_);
  const auto server = server_io_->local_endpoint();
  for (int i = 0; i < 10; ++i) peer.send(pattern(30, static_cast<uint8_t>(i)), server);
  peer.send(client_datagram(0, pattern(64)), server);
  // Loopback delivers during the send; the poll only guards against surprises.
  pollfd p{server_io_->native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);

  std::array<uint8_t, 2048> out{};
  std::array<RecvSlot, 1> slots{RecvSlot{out, 0, {}}};
  // The ten 30-byte datagrams are below the 78-byte handshake minimum, so they are dropped without
  // using the single slot. try_receive keeps reading until the session datagram fills the slot and
  // returns the number of filled slots.
  EXPECT_EQ(socket->try_receive(slots), 1u);
  EXPECT_EQ(slots[0].len, 64u);
  EXPECT_EQ(slots[0].from, peer.socket.local_endpoint());
  EXPECT_EQ(cap.count("[Socket] Dropping unknown/short packet"), 10u);
  // The socket has nothing left to read, so a second call fills nothing and returns 0.
  EXPECT_EQ(socket->try_receive(slots), 0u);
}

TEST_F(MultiKeySocketTest, SendsOnlyToAddressesWithASession) {
  auto socket = make_socket();
  Peer stranger(io_);
  Peer client(io_);
  // A second session at the client peer's real address, with its own prefix but the same cipher,
  // so the datagram that peer receives can be opened with cipher_.
  auto session = std::make_shared<ClientTransportInfo>(
      cipher_, "10.0.0.4", "seid2", NoncePrefix{9, 9, 9, 9}, client.socket.local_endpoint());
  registry_->pre_register_client(session);
  const Bytes quic = pattern(100);
  // Two items go to the stranger, which has no session, and one goes in between to the registered
  // client.
  const SendItem items[] = {{stranger.socket.local_endpoint(), quic},
                            {client.socket.local_endpoint(), quic},
                            {stranger.socket.local_endpoint(), quic}};
  // Discarded datagrams count as sent.
  EXPECT_EQ(socket->try_send(items), 3u);

  auto got = client.receive();
  ASSERT_TRUE(got);
  auto opened = vorn_common::unwrap_packet(*cipher_, *got);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->to_vector(), quic);
  // Only the one datagram actually sent took a number from the new session's sequence; the skipped
  // items took none.
  EXPECT_EQ(session->sequence.load(), kServerSequenceStart + 1);

  // Datagrams from one socket arrive in order: the marker comes first only
  // if nothing was sent to the stranger before it.
  const Bytes marker = {'m'};
  server_io_->send_to(asio::buffer(marker), stranger.socket.local_endpoint());
  EXPECT_EQ(stranger.receive(), marker);
}

TEST_F(MultiKeySocketTest, SealedSizeFollowsThePaddingStep) {
  struct Case {
    uint16_t step;
    std::size_t quic;
    std::size_t udp;
  };
  // Sealing adds 38 bytes to the QUIC payload. With a step, the total is rounded up to a multiple
  // of the step unless that would pass 1450. For example, 100 becomes 138 and is padded to 192
  // with step 64; 1371 becomes 1409 and would round to 1472, so it stays as it is; with step 50,
  // 1363 becomes 1413 and rounds to exactly 1450, which is allowed.
  const Case cases[] = {
      {0, 100, 138},    {0, 1200, 1238},  {64, 100, 192},
      {64, 1200, 1280}, {64, 1370, 1408},  // already a multiple
      {64, 1371, 1409},                    // rounding up would pass 1450
      {64, 1400, 1438}, {50, 1363, 1450},  // exactly 1450 is still padded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << ", " << c.quic << " bytes");
    // The third StealthConfig field carries the padding step under test; the other two stay at
    // zero.
    auto socket = make_socket(StealthConfig{0, 0, c.step});
    const Bytes quic = pattern(c.quic);
    auto sealed = socket->seal(SendItem{client_addr_, quic});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), c.udp);
    // Opening the padded datagram must return exactly the original bytes, so the padding never
    // reaches QUIC.
    auto opened = vorn_common::unwrap_packet(*cipher_, sealed->span());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->to_vector(), quic);
  }
}

TEST_F(MultiKeySocketTest, EverySendTakesItsOwnServerSequence) {
  auto socket = make_socket();
  const Bytes quic = pattern(50);
  // A fresh socket's first three seals take kServerSequenceStart, +1 and +2 from the fixture's
  // session.
  for (uint64_t i = 0; i < 3; ++i) {
    auto sealed = socket->seal(SendItem{client_addr_, quic});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(clear_sequence(*sealed), kServerSequenceStart + i);
  }

  // Then 8000 seals from four threads must take the next 8000 numbers with no gap and no repeat,
  // which sorting and comparing each value with kServerSequenceStart + 3 + i checks.
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto sealed = socket->seal(SendItem{client_addr_, quic});
        if (sealed) seen[static_cast<std::size_t>(t)].push_back(clear_sequence(*sealed));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  // Every seal must succeed; a failed one would leave the total short of 8000.
  ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], kServerSequenceStart + 3 + i) << "gap or repeat at " << i;
  }
}

TEST_F(MultiKeySocketTest, SessionMovesOnlyForAFresherClientDatagram) {
  vorn_test::LogCapture cap("info");
  auto socket = make_socket();
  const auto a = client_addr_;
  const auto b = loopback(50002);
  const auto c = loopback(50003);
  auto forged = client_datagram(100, pattern(150));
  // Flipping byte 30, past the 12-byte clear header, keeps the prefix matching but makes opening
  // fail.
  forged[30] ^= 1;

  struct Step {
    const char* name;
    Bytes datagram;
    SocketAddr from;
    bool to_quic;
    SocketAddr at_after;
  };
  // The session moves only for an authenticated datagram whose sequence is higher than any client
  // sequence seen so far. Sequence 5 moves it to b. Sequence 3, a repeated 5, and a number in the
  // server's own range are still delivered but leave it at b. The forged datagram is rejected
  // outright, and 6 then moves it to c.
  const Step steps[] = {
      {"fresh sequence from a new port", client_datagram(5, pattern(40)), b, true, b},
      {"older sequence from elsewhere", client_datagram(3, pattern(40)), c, true, b},
      {"replay from elsewhere", client_datagram(5, pattern(40)), c, true, b},
      {"reflected server datagram", client_datagram(kServerSequenceStart + 7, pattern(40)), c, true,
       b},
      {"forged tag from elsewhere", forged, c, false, b},
      {"next fresh sequence", client_datagram(6, pattern(40)), c, true, c},
  };
  SocketAddr at = a;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Bytes buf = s.datagram;
    std::array<uint8_t, 2048> out{};
    RecvSlot slot{out, 0, {}};
    EXPECT_EQ(socket->classify(buf, s.from, slot), s.to_quic);
    EXPECT_EQ(*session_->remote_addr_snapshot(), s.at_after);
    EXPECT_EQ(registry_->get_by_addr(s.at_after), session_);
    // On each move the old address must stop resolving to the session, and one roamed line must
    // name both addresses.
    if (!(s.at_after == at)) {
      EXPECT_EQ(registry_->get_by_addr(at), nullptr);
      EXPECT_EQ(cap.count("[Registry] Client 10.0.0.3 roamed from " + vorn_common::to_string(at) +
                          " to " + vorn_common::to_string(s.at_after)),
                1u);
    }
    at = s.at_after;
  }
  // Only the two steps with a fresh sequence moved the session.
  EXPECT_EQ(cap.count("roamed"), 2u);
  // Replies now go to where the session is.
  EXPECT_TRUE(socket->seal(SendItem{c, pattern(10)}));
  EXPECT_FALSE(socket->seal(SendItem{a, pattern(10)}));
}

}  // namespace
}  // namespace vorn_server

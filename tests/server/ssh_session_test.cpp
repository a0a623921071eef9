/*
 * Tests the server's SSH-channel VPN session by playing the client end of one channel. The fixture
 * pushes length-prefixed frames into the channel's data input, and it gathers the session's Data
 * commands into a byte buffer that it cuts back into frames. A test calls start to build the
 * channel, auth handler and session task, then handshake to run the client handshake over that
 * channel. After that, sealed packets go up to the TUN receiver, and packets routed through the
 * registry come back as sealed frames. The registry and runtime are fixture state shared by the
 * session and the test, and TearDown closes the channel so a running session can end before the
 * runtime goes.
 */
#include "server/ssh_session.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "client/handshake.hpp"
#include "common/crypto_utils.hpp"
#include "common/encryption.hpp"
#include "common/handshake_packet.hpp"
#include "common/transport.hpp"
#include "tests/support/ip_packet.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sodium.hpp"
#include "tests/support/wait.hpp"

namespace vorn_server {
namespace {

using namespace std::chrono_literals;
using vorn_client::ClientHandshake;
using vorn_client::ClientSession;
using vorn_common::Bytes;
using vorn_common::Packet;
using vorn_common::Receiver;
using vorn_common::Runtime;
using vorn_common::Sender;
using vorn_common::SigningKey;
using vorn_common::SocketAddr;
using vorn_common::SshCommand;
using vorn_test::ipv4_packet;
using vorn_test::wait_until;

// Turns dotted IPv4 text into its integer form; value() assumes the text parses.
uint32_t ip(const char* text) { return vorn_common::parse_ipv4(text).value(); }

// Reads bytes 4 to 11 of a sealed datagram as a big-endian 64-bit sequence number, so bytes 00 00
// 00 00 00 00 00 05 there give 5; the datagram must hold at least 12 bytes.
uint64_t clear_sequence(const Bytes& datagram) {
  uint64_t v = 0;
  for (std::size_t i = 4; i < 12; ++i) v = (v << 8) | datagram[i];
  return v;
}

// Puts the payload's length in front as two big-endian bytes, so a 300-byte payload gets the
// header 0x01 0x2C; the header only holds lengths up to 65535.
Bytes framed(vorn_common::ByteView payload) {
  Bytes f(payload.size() + 2);
  f[0] = static_cast<uint8_t>(payload.size() >> 8);
  f[1] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

// One session channel whose client side the test plays: it writes the
// channel's incoming data and reads what the session hands to the connection.
class SshSessionTest : public ::testing::Test {
 protected:
  // Builds fresh channels, an auth handler and a session on each call, so one test may call it
  // again per case. written_ is cleared so bytes left from an earlier session never join the new
  // session's frames. padding_step goes to both the handler and the config.
  void start(uint16_t padding_step = 0) {
    written_.clear();
    // The data channel is unbounded, so try_send in send is never refused for being full.
    auto [data_tx, data_rx] = vorn_common::make_channel<Bytes>(vorn_common::kUnbounded);
    auto [cmd_tx, cmd_rx] =
        vorn_common::make_channel<SshCommand>(vorn_common::kSshCommandQueueCapacity);
    data_tx_ = std::move(data_tx);
    commands_ = std::move(cmd_rx);
    vorn_common::SshChannelAdapter adapter(
        rt_->executor(), 1, vorn_common::SshSessionHandle(std::move(cmd_tx)), std::move(data_rx));
    // The provider accepts only the fingerprint of client_key_, which is the key handshake signs
    // with.
    auto provider = AuthProvider::create({client_.fingerprint()}, {}, "", rt_->blocking()).value();
    ServerAuthHandler handler(std::make_shared<asio::ip::udp::socket>(rt_->io()), registry_,
                              std::make_shared<TempDhMap>(), provider, server_key_, "cert",
                              padding_step);
    auto config = std::make_shared<Config>();
    config->stealth.padding_step = padding_step;
    auto [tun_tx, tun_rx] = vorn_common::make_channel<Packet>(1024);
    tun_rx_ = std::move(tun_rx);
    // emplace replaces any earlier spawned session; the session gets the registry, the TUN sender
    // and kPeer as its peer address.
    session_.emplace(*rt_, handle_ssh_vpn_session(std::move(adapter), registry_, std::move(config),
                                                  std::move(tun_tx), kPeer, std::move(handler)));
  }

  // A refused send fails the test at once rather than letting the session starve.
  void send(const Bytes& frame) { ASSERT_EQ(data_tx_.try_send(frame), vorn_common::TrySend::Ok); }

  // The next whole frame the session wrote, if one comes within `limit`.
  std::optional<Bytes> next_frame(std::chrono::milliseconds limit = 5s) {
    // Polls the command receiver every millisecond and appends each Data payload to written_, so a
    // frame split across commands is put back together. A frame is cut out only once its two-byte
    // length and that many bytes are present: with written_ starting 0x00 0x8A, 138 payload bytes
    // must follow.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (written_.size() >= 2) {
        const std::size_t len = std::size_t{written_[0]} << 8 | written_[1];
        if (written_.size() >= 2 + len) {
          Bytes frame(written_.begin() + 2, written_.begin() + 2 + static_cast<long>(len));
          written_.erase(written_.begin(), written_.begin() + 2 + static_cast<long>(len));
          return frame;
        }
      }
      // Other command kinds are drained and dropped; continue checks the buffer again before
      // looking at the deadline.
      if (auto cmd = commands_.try_receive()) {
        if (cmd->kind == SshCommand::Kind::Data) {
          written_.insert(written_.end(), cmd->data.begin(), cmd->data.end());
        }
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Runs the three-step client handshake over the channel and returns nullopt as soon as any step
  // gets no reply or fails to parse one.
  std::optional<ClientSession> handshake(uint16_t padding_step = 0) {
    ClientHandshake client(client_key_, server_key_.public_key(), padding_step);
    // The first frame arrives in two pieces, as TCP may well deliver it.
    Bytes hello = framed(client.start().value().span());
    // The first piece is the two length bytes plus three payload bytes, so the session must wait
    // for the rest before it has a whole frame.
    send(Bytes(hello.begin(), hello.begin() + 5));
    send(Bytes(hello.begin() + 5, hello.end()));
    auto reply = next_frame();
    if (!reply) return std::nullopt;
    auto request = client.on_server_exchange(*reply);
    if (!request) return std::nullopt;
    send(framed(request->span()));
    reply = next_frame();
    if (!reply) return std::nullopt;
    // The finished ClientSession carries the cipher, nonce prefix and assigned address the tests
    // use to seal and open packets.
    auto session = client.on_auth_response(*reply);
    if (!session) return std::nullopt;
    return std::move(*session);
  }

  // Routes `packet` as the TUN reader would.
  void route(const std::string& to, const Packet& packet) {
    // Drives the routing coroutine on the runtime until it completes, so any frame it produces is
    // already queued when route returns.
    vorn_test::run_to_end(*rt_, registry_->route_packet_to_client(to, packet));
  }

  std::optional<Packet> from_tun(std::chrono::milliseconds limit = 5s) {
    std::optional<Packet> p;
    // p is set inside the predicate, so it holds the packet that ended the wait, or stays empty if
    // none came within limit.
    wait_until([&] { return (p = tun_rx_.try_receive()).has_value(); }, limit);
    return p;
  }

  // A session still running when the runtime stops would keep itself and the
  // registry alive through its parked channel waits: end its channel first.
  void TearDown() override {
    // Replacing the sender ends the session's input, and replacing the receiver drops its output,
    // before the session is waited on for up to 5s.
    data_tx_ = Sender<Bytes>();
    commands_ = Receiver<SshCommand>();
    if (session_ && !session_->done()) (void)session_->get(5s);
  }

  static inline const SocketAddr kPeer = SocketAddr(asio::ip::make_address("127.0.0.1"), 60000);
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create());
  SigningKey server_key_ = SigningKey::generate();
  SigningKey client_key_ = SigningKey::generate();
  // Used without padding by the test that stops after the key exchange; handshake builds its own
  // client per call.
  ClientHandshake client_{client_key_, server_key_.public_key()};
  std::shared_ptr<ClientRegistry> registry_ = std::make_shared<ClientRegistry>(
      IpPool(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.2"), 1400));
  Sender<Bytes> data_tx_;
  Receiver<SshCommand> commands_;
  Receiver<Packet> tun_rx_;
  // Bytes written by the session and not yet cut into frames by next_frame.
  Bytes written_;
  // Empty until start; TearDown only waits when a session exists and has not finished.
  std::optional<vorn_test::Spawned<vorn_common::Status>> session_;
};

TEST_F(SshSessionTest, HandshakeThenSealedPacketsBothWays) {
  struct Case {
    uint16_t padding_step;
    std::size_t packet;
    std::size_t frame;
  };
  // Sealing adds 38 bytes and framing 2. With step 64, 100 + 38 = 138 rounds up to 192, giving
  // 194. With 1400 bytes, 1438 would round up to 1472, which passes 1450, so the frame stays at
  // 1440.
  const Case cases[] = {
      {0, 100, 140},     // 2 of framing, 38 of sealing
      {64, 100, 194},    // 138 padded to 192
      {64, 1400, 1440},  // padding would pass 1450
      {0, 1400, 1440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.padding_step << ", " << c.packet << " bytes");
    // A new capture per case, so log counts cover only this case's session.
    vorn_test::LogCapture cap("info");
    start(c.padding_step);
    auto session = handshake(c.padding_step);
    ASSERT_TRUE(session);
    const std::string vpn_ip = session->response.ip;
    EXPECT_EQ(vpn_ip, "10.0.0.3");
    EXPECT_EQ(cap.count("SSH VPN: Handshake sequence engaging with 127.0.0.1:60000"), 1u);
    // Registration is waited for, since the client may hold its response before the session has
    // entered it in the registry.
    ASSERT_TRUE(wait_until([&] { return registry_->active_clients() == 1; }));
    EXPECT_EQ(cap.count("SSH VPN:  IP Route 10.0.0.3 Assigned"), 1u);

    const auto up = ipv4_packet(vpn_ip, "10.0.0.2", c.packet, 1);
    // Sealed with sequence 0; the session must open it and pass the plain packet to the TUN
    // channel unchanged.
    auto sealed =
        vorn_common::wrap_packet(*session->cipher, session->nonce_prefix, 0, up.span(), 0);
    ASSERT_TRUE(sealed);
    send(framed(sealed->span()));
    EXPECT_EQ(from_tun(), up);

    // A runt routed first never leaves; the packet after it does.
    route(vpn_ip, ipv4_packet("10.0.0.2", vpn_ip, 19, 2));
    // down is routed twice. The frames must carry kServerSequenceStart and kServerSequenceStart +
    // 1, which shows the 19-byte runt took no sequence number.
    const auto down = ipv4_packet("10.0.0.2", vpn_ip, c.packet, 3);
    route(vpn_ip, down);
    route(vpn_ip, down);
    for (uint64_t i = 0; i < 2; ++i) {
      auto frame = next_frame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->size() + 2, c.frame);
      EXPECT_EQ(clear_sequence(*frame), kServerSequenceStart + i);
      // Opening with the session cipher proves each frame was sealed for this client; the padded
      // frames must still open to the exact packet.
      auto opened = vorn_common::unwrap_packet(*session->cipher, *frame);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, down);
    }
    // No third frame: the runt never produced one.
    EXPECT_FALSE(next_frame(100ms));
    registry_ = std::make_shared<ClientRegistry>(
        IpPool(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.2"), 1400));
  }
}

// Three frames that cannot be opened come first: 60 bytes of 0xab, a packet sealed under another
// key, and 10 bytes. Only the well-sealed packet with sequence 2 may reach the TUN, and the
// session must still be running.
TEST_F(SshSessionTest, RelayFrameThatDoesNotOpenIsSkipped) {
  start();
  auto session = handshake();
  ASSERT_TRUE(session);
  const auto good = ipv4_packet(session->response.ip, "10.0.0.2", 60, 1);
  // A key that differs from the session's, so the sealed frame has the right shape but fails to
  // open.
  std::array<uint8_t, 32> other_key{};
  other_key[0] = 1;
  auto wrong_key = vorn_common::wrap_packet(*vorn_common::Cipher::make(other_key),
                                            session->nonce_prefix, 1, good.span(), 0);
  send(framed(Bytes(60, 0xab)));
  send(framed(wrong_key->span()));
  send(framed(Bytes(10, 1)));
  auto sealed =
      vorn_common::wrap_packet(*session->cipher, session->nonce_prefix, 2, good.span(), 0);
  send(framed(sealed->span()));
  EXPECT_EQ(from_tun(), good);
  EXPECT_FALSE(from_tun(100ms));
  EXPECT_FALSE(session_->done());
}

// Sends an auth request without a key exchange before it. The session must end with an error,
// write no frame and take no address from the pool.
TEST_F(SshSessionTest, AuthenticationRequestWithoutKeyExchangeEndsTheSession) {
  start();
  vorn_common::proto::EncryptedAuthRequest request;
  request.ciphertext.assign(40, 1);
  request.nonce.assign(12, 2);
  vorn_common::proto::Message msg;
  msg.content = request;
  auto hs = vorn_common::create_handshake_cipher(server_key_.public_key());
  send(framed(vorn_common::encode_obfuscated_packet(*hs, msg).value().span()));
  // get with no limit waits for the session to end: the outer check is that a result came, the
  // inner one that the status is an error.
  auto result = session_->get();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "DH session expired or not found");
  EXPECT_FALSE(next_frame(100ms));
  EXPECT_EQ(registry_->ip_pool().used_count(), 0u);
}

// The client sends its hello and gets the server's exchange, then closes its input. The session
// must end with success, take no address and log no route.
TEST_F(SshSessionTest, ClientLeavingAfterTheKeyExchangeEndsQuietly) {
  vorn_test::LogCapture cap("info");
  start();
  send(framed(client_.start().value().span()));
  ASSERT_TRUE(next_frame());
  data_tx_ = Sender<Bytes>();
  auto result = session_->get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(registry_->ip_pool().used_count(), 0u);
  EXPECT_FALSE(cap.contains("IP Route"));
}

// After a full handshake and one packet up, closing the input must end the session with success
// and remove every trace of the client: its registry entry by prefix and by address, and its pool
// address.
TEST_F(SshSessionTest, ClientLeavingAfterTeardownFreesItsAddress) {
  vorn_test::LogCapture cap("info");
  start();
  auto session = handshake();
  ASSERT_TRUE(session);
  const auto up = ipv4_packet(session->response.ip, "10.0.0.2", 80, 1);
  send(framed(
      vorn_common::wrap_packet(*session->cipher, session->nonce_prefix, 0, up.span(), 0)->span()));
  ASSERT_EQ(from_tun(), up);

  // The connection closing ends the channel's input.
  data_tx_ = Sender<Bytes>();
  auto result = session_->get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // The wipe-down line names the address in quotes and must appear once.
  EXPECT_EQ(cap.count("VPN Stream cleanly wiped down: \"10.0.0.3\""), 1u);
  EXPECT_EQ(registry_->active_clients(), 0u);
  EXPECT_EQ(registry_->get_by_prefix(session->nonce_prefix), nullptr);
  EXPECT_EQ(registry_->get_by_addr(kPeer), nullptr);
  EXPECT_EQ(registry_->ip_pool().used_count(), 0u);
}

}  // namespace
}  // namespace vorn_server

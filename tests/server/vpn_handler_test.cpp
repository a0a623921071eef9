/*
 * Tests the server VPN handler, which accepts QUIC connections from clients already entered in the
 * registry and relays length-prefixed IP packets between each client's stream and the TUN
 * channels. It also tests extract_ip_dst and the static router that sends TUN packets to
 * registered clients. The fixture makes one self-signed certificate per suite, puts a QUIC server
 * on an in-memory link, and runs the handler with the to-TUN sender and from-TUN receiver while
 * the tests hold the opposite ends. register_client enters a session in the registry as the
 * handshake would, before a client connects through the same link. The destructor closes the
 * endpoint, drops the from-TUN sender and waits for the handler and every live QUIC connection
 * core to end before it tears down the runtime.
 */
#include "server/vpn_handler.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/encryption.hpp"
#include "common/quic_core.hpp"
#include "common/quic_settings.hpp"
#include "common/tls_cert.hpp"
#include "tests/support/ip_packet.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_link.hpp"
#include "tests/support/sodium.hpp"
#include "tests/support/wait.hpp"

namespace vorn_server {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using vorn_common::Bytes;
using vorn_common::Packet;
using vorn_common::QuicConnection;
using vorn_common::QuicStream;
using vorn_common::Receiver;
using vorn_common::Runtime;
using vorn_common::Sender;
using vorn_common::SocketAddr;
using vorn_test::ipv4_packet;
using vorn_test::run_to_end;
using vorn_test::wait_until;

SocketAddr addr(const char* ip, uint16_t port) {
  return SocketAddr(asio::ip::make_address(ip), port);
}

uint32_t ip(const char* text) { return vorn_common::parse_ipv4(text).value(); }

// 20 bytes is the smallest whole IPv4 header: the header-only packet has a destination, while the
// one cut to 19 bytes does not.
TEST(ExtractIpDstTest, OnlyIpv4PacketsWithAWholeHeaderHaveADestination) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<uint32_t> dst;
  };
  // A 40-byte buffer whose version nibble is 6; it is long enough for an IPv4 header yet must
  // yield no destination.
  Bytes v6(40, 0);
  v6[0] = 0x60;
  v6[19] = 7;
  const Case cases[] = {
      {"IPv4", ipv4_packet("10.0.0.3", "10.0.0.9", 60).to_vector(), ip("10.0.0.9")},
      {"IPv4, header only", ipv4_packet("10.0.0.3", "192.168.1.200", 20).to_vector(),
       ip("192.168.1.200")},
      {"IPv4 cut to 19 bytes", ipv4_packet("10.0.0.3", "10.0.0.9", 19).to_vector(), std::nullopt},
      {"IPv6", v6, std::nullopt},
      {"empty", Bytes(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_ip_dst(c.packet), c.dst);
  }
}

class VpnHandlerTest : public ::testing::Test {
 protected:
  // One certificate is generated for the whole suite and shared through the static cert_ by every
  // test's server and clients.
  static void SetUpTestSuite() {
    auto ck = vorn_common::generate_self_signed_certificate("vorn.test");
    ASSERT_TRUE(ck);
    cert_ = new vorn_common::CertificateAndKey(*ck);
  }

  // The handler gets the to-TUN sender and from-TUN receiver, while the test keeps to_tun_ to see
  // packets the handler delivers and from_tun_ to inject packets for clients.
  VpnHandlerTest() {
    auto [to_tun_tx, to_tun_rx] = vorn_common::make_channel<Packet>(1024);
    auto [from_tun_tx, from_tun_rx] = vorn_common::make_channel<Packet>(1024);
    to_tun_ = std::move(to_tun_rx);
    from_tun_ = std::move(from_tun_tx);
    auto quic = vorn_common::build_quic_server_config(vorn_common::QuicConfig{}, cert_->cert_pem,
                                                      cert_->key_pem, 1400);
    EXPECT_TRUE(quic);
    // The server's socket sits on the in-memory link at kServer; clients made by connect reach it
    // through the same link.
    auto endpoint =
        vorn_common::QuicServer::create(rt_->executor(), link_->add_socket(kServer), *quic);
    EXPECT_TRUE(endpoint);
    endpoint_ = *endpoint;
    handler_.emplace(ServerVpnHandler(*endpoint_, registry_, std::make_shared<const Config>()));
    running_.emplace(*rt_, handler_->run(std::move(to_tun_tx), std::move(from_tun_rx)));
  }

  // The handler ends once the endpoint is closed and the TUN side is gone;
  // connections must be gone before the runtime.
  ~VpnHandlerTest() override {
    // The handler ends only once the endpoint is closed and from_tun_ is dropped, so both come
    // before waiting on it for up to 10s.
    endpoint_->close();
    from_tun_ = Sender<Packet>();
    auto result = running_->get(10s);
    EXPECT_TRUE(result && *result) << "the handler did not end cleanly";
    // Every connection core must be gone before the members are reset; the handler goes first and
    // the runtime last.
    EXPECT_TRUE(
        wait_until([] { return vorn_common::quic_detail::ConnectionCore::live_count() == 0; }));
    handler_.reset();
    endpoint_.reset();
    link_.reset();
    rt_.reset();
  }

  // Uses a 10ms initial RTT over the in-memory link. A failed connect is recorded as a test
  // failure and gives nullptr, which each scenario checks before going on.
  awaitable<std::shared_ptr<QuicConnection>> connect(SocketAddr from = kClient) {
    vorn_common::QuicClientSettings settings;
    settings.transport.initial_rtt = 10ms;
    auto c = co_await vorn_common::QuicClient::connect(rt_->executor(), link_->add_socket(from),
                                                       kServer, cert_->cert_pem, settings);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    co_return c ? *c : nullptr;
  }

  // The session the handshake would have registered for the client's address.
  std::shared_ptr<ClientTransportInfo> register_client(const SocketAddr& at) {
    auto assigned = registry_->allocate_ip();
    EXPECT_TRUE(assigned);
    std::array<uint8_t, 32> key{};
    auto info = std::make_shared<ClientTransportInfo>(vorn_common::Cipher::make(key),
                                                      vorn_common::ipv4_to_string(*assigned),
                                                      "seid", NoncePrefix{1, 2, 3, 4}, at);
    // Pre-registration makes the session findable by the client's address, which is how an
    // incoming connection is matched; without it the connection is refused.
    registry_->pre_register_client(info);
    return info;
  }

  static inline const SocketAddr kServer = addr("192.0.2.1", 443);
  static inline const SocketAddr kClient = addr("192.0.2.2", 50000);
  static vorn_common::CertificateAndKey* cert_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create());
  std::shared_ptr<vorn_test::MemoryLink> link_ = vorn_test::MemoryLink::create(rt_->executor());
  std::shared_ptr<ClientRegistry> registry_ = std::make_shared<ClientRegistry>(
      IpPool(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.2"), 1400));
  Receiver<Packet> to_tun_;
  Sender<Packet> from_tun_;
  std::optional<vorn_common::QuicServer> endpoint_;
  std::optional<ServerVpnHandler> handler_;
  std::optional<vorn_test::Spawned<vorn_common::Status>> running_;
};

vorn_common::CertificateAndKey* VpnHandlerTest::cert_ = nullptr;

// Sends the two-byte big-endian length and the payload in one gather write. Errors are absorbed by
// as_tuple, and an empty payload writes just 00 00.
awaitable<void> write_frame(QuicStream& s, vorn_common::ByteView payload) {
  const std::array<uint8_t, 2> hdr{static_cast<uint8_t>(payload.size() >> 8),
                                   static_cast<uint8_t>(payload.size())};
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(hdr),
                                               asio::buffer(payload.data(), payload.size())};
  co_await asio::async_write(s, bufs, asio::experimental::as_tuple(asio::use_awaitable));
}

// Reads exactly the two header bytes, then exactly that many body bytes. Any read error, including
// the stream ending, gives nullopt, and a 00 00 header gives an empty frame.
awaitable<std::optional<Bytes>> read_frame(QuicStream& s) {
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<uint8_t, 2> hdr{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(hdr), kAsTuple);
  if (ec) co_return std::nullopt;
  Bytes m(std::size_t{hdr[0]} << 8 | hdr[1]);
  auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(m), kAsTuple);
  if (ec2) co_return std::nullopt;
  co_return m;
}

// A client with no registered session must be closed by the server with application code 0 and the
// given reason, logged once, with no address taken.
TEST_F(VpnHandlerTest, ConnectionWithoutSessionIsRefused) {
  vorn_test::LogCapture cap("info");
  auto scenario = [&]() -> awaitable<void> {
    auto conn = co_await connect();
    if (!conn) co_return;
    auto closed = co_await conn->wait_closed();
    EXPECT_EQ(closed.kind, vorn_common::QuicCloseInfo::Kind::PeerClose);
    EXPECT_TRUE(closed.application);
    EXPECT_EQ(closed.error_code, 0u);
    EXPECT_EQ(closed.reason, "Transport layer association failed");
  };
  run_to_end(*rt_, scenario());
  // The failure line is waited for, since it may be logged after the client has already seen the
  // close.
  EXPECT_TRUE(wait_until([&] { return cap.contains("QUIC connection failed"); }));
  EXPECT_EQ(cap.count("QUIC connection failed: QUIC connection from 192.0.2.2:50000 but no "
                      "associated client info found"),
            1u)
      << cap.text();
  EXPECT_EQ(registry_->ip_pool().used_count(), 0u);
}

// Checks the two ways a client can stop its stream, finishing it or sending a zero-length frame.
// Each case uses its own port, so one case's registry entry by address cannot meet the next.
TEST_F(VpnHandlerTest, SessionRelaysBothWaysAndIsRemovedWhenTheClientStops) {
  struct Case {
    const char* name;
    bool zero_length_frame;  // else the client finishes its stream
    uint16_t port;
  };
  for (const Case& c :
       {Case{"stream finished", false, 50001}, Case{"zero-length frame", true, 50002}}) {
    SCOPED_TRACE(c.name);
    vorn_test::LogCapture cap("info");
    const auto client = addr("192.0.2.2", c.port);
    auto info = register_client(client);
    const std::string vpn_ip = info->assigned_ip;
    const auto up = ipv4_packet(vpn_ip.c_str(), "10.0.0.2", 300, 1);
    const auto down = ipv4_packet("10.0.0.2", vpn_ip.c_str(), 500, 2);

    std::shared_ptr<QuicConnection> conn;
    auto scenario = [&]() -> awaitable<void> {
      conn = co_await connect(client);
      if (!conn) co_return;
      auto stream = co_await conn->open_bidi_stream();
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      co_await write_frame(**stream, up.span());
      // The frame's payload reaches the TUN channel exactly as the client wrote it.
      auto at_tun = co_await to_tun_.async_receive();
      EXPECT_TRUE(at_tun && *at_tun == up);
      // The router reaches the client once its stream is accepted.
      EXPECT_EQ(registry_->active_clients(), 1u);
      co_await from_tun_.async_send(down);
      auto at_client = co_await read_frame(**stream);
      EXPECT_EQ(at_client, down.to_vector());
      if (c.zero_length_frame) {
        // A zero-length frame must end the session the same way finishing the stream does.
        co_await write_frame(**stream, {});
      } else {
        (*stream)->finish();
      }
    };
    run_to_end(*rt_, scenario());
    // The TX line is the last step of cleanup, so waiting for it means the registry checks below
    // see the final state.
    EXPECT_TRUE(wait_until([&] { return cap.contains("TX finished"); })) << cap.text();
    EXPECT_EQ(registry_->active_clients(), 0u);
    EXPECT_EQ(registry_->get_by_addr(client), nullptr);
    EXPECT_EQ(registry_->get_by_prefix(info->nonce_prefix), nullptr);
    EXPECT_EQ(registry_->ip_pool().used_count(), 0u);

    // Pins the order of the shutdown log. RX ends before the reason is logged, then cleanup, then
    // registry removal and the end of TX; index_of gives -1 for a missing line.
    const auto lines = cap.lines();
    auto index_of = [&](const std::string& needle) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
      }
      return -1L;
    };
    const long rx_done = index_of("[VPN] Client " + vpn_ip + " RX task finished.");
    const long why =
        index_of("Client " + vorn_common::to_string(client) + " Rx closed unexpectedly");
    const long cleanup = index_of("Cleaning up resources for client " + vpn_ip + ".");
    const long removed = index_of("[Registry] Client " + vpn_ip + " removed.");
    const long tx_done = index_of("[VPN] Client " + vpn_ip + " TX finished.");
    EXPECT_GE(rx_done, 0) << cap.text();
    EXPECT_LT(rx_done, why);
    EXPECT_LT(why, cleanup);
    EXPECT_LT(cleanup, removed);
    EXPECT_LT(cleanup, tx_done);
    // The reason is logged exactly once, whichever way the client stopped.
    EXPECT_EQ(cap.count("closed unexpectedly"), 1u);

    // The client learns the session is over.
    if (conn) run_to_end(*rt_, conn->wait_closed());
  }
}

TEST_F(VpnHandlerTest, ConnectionThatEndsBeforeItsStreamFreesItsSession) {
  vorn_test::LogCapture cap("info");
  auto info = register_client(kClient);
  auto scenario = [&]() -> awaitable<void> {
    auto conn = co_await connect();
    if (!conn) co_return;
    conn->close(0, "changed my mind");
    co_await conn->wait_closed();
  };
  run_to_end(*rt_, scenario());
  // Cleanup runs on the server after the client has seen the close, so the pool is polled rather
  // than checked once.
  EXPECT_TRUE(wait_until([&] { return registry_->ip_pool().used_count() == 0; }));
  EXPECT_EQ(registry_->get_by_addr(kClient), nullptr);
  EXPECT_EQ(registry_->get_by_prefix(info->nonce_prefix), nullptr);
  EXPECT_EQ(cap.count("[Registry] Client 10.0.0.3 removed."), 1u);
  EXPECT_TRUE(wait_until([&] { return cap.contains("QUIC connection failed"); }));
}

TEST(RouterTest, EachPacketGoesToItsOwnClientOnly) {
  auto rt = std::move(*Runtime::create());
  auto registry = std::make_shared<ClientRegistry>(
      IpPool(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.2"), 1400));
  auto [a_tx, a_rx] = vorn_common::make_channel<Packet>(64);
  auto [b_tx, b_rx] = vorn_common::make_channel<Packet>(64);
  registry->finalize_client("10.0.0.3", std::move(a_tx));
  registry->finalize_client("10.0.0.4", std::move(b_tx));

  // Captured at trace level, so even the lowest level shows nothing logged for the dropped
  // packets.
  vorn_test::LogCapture cap("trace");
  Bytes v6(60, 0);
  v6[0] = 0x60;
  const std::vector<Packet> in = {
      ipv4_packet("10.0.0.9", "10.0.0.3", 80, 1),
      ipv4_packet("10.0.0.9", "10.0.0.4", 80, 2),
      Packet::copy(v6),
      ipv4_packet("10.0.0.9", "10.0.0.3", 19, 3),
      ipv4_packet("10.0.0.9", "10.0.0.7", 80, 4),  // nobody's
      ipv4_packet("10.0.0.9", "10.0.0.3", 20, 5),
  };
  auto [tun_tx, tun_rx] = vorn_common::make_channel<Packet>(64);
  for (const auto& p : in) ASSERT_EQ(tun_tx.try_send(p), vorn_common::TrySend::Ok);
  { auto closed = std::move(tun_tx); }
  run_to_end(*rt, ServerVpnHandler::route_tun_to_quic(std::move(tun_rx), registry));

  // Takes every packet queued so far, stopping at the first empty try_receive.
  auto drain = [](Receiver<Packet>& rx) {
    std::vector<Packet> out;
    while (auto p = rx.try_receive()) out.push_back(*p);
    return out;
  };
  EXPECT_EQ(drain(a_rx), (std::vector<Packet>{in[0], in[5]}));
  EXPECT_EQ(drain(b_rx), (std::vector<Packet>{in[1]}));
  // What cannot be placed is dropped without a word.
  EXPECT_EQ(cap.text(), "");
}

}  // namespace
}  // namespace vorn_server

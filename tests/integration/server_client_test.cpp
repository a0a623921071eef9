// The whole server core (UDP port, handshake, QUIC, SSH, router) and the
// client library in one process, each with an in-memory TUN device.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <deque>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "client/client.hpp"
#include "client/handshake.hpp"
#include "client/session_socket.hpp"
#include "common/keys.hpp"
#include "common/quic_endpoint.hpp"
#include "common/tls_cert.hpp"
#include "common/tun_device.hpp"
#include "server/server.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/ip_packet.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sodium.hpp"
#include "tests/support/wait.hpp"

namespace vorn_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn_client::ClientOptions;
using vorn_client::Transport;
using vorn_common::Bytes;
using vorn_common::MemoryTun;
using vorn_common::Packet;
using vorn_common::Runtime;
using vorn_common::SigningKey;
using vorn_common::SocketAddr;
using vorn_test::ipv4_packet;
using vorn_test::Spawned;
using vorn_test::wait_until;

// Far end of every test packet: client packets addressed to it leave through the server's device,
// and packets injected there carry it as their source.
constexpr const char* kServerVpnIp = "10.0.0.2";

// Makes a fresh directory from the template through mkdtemp, which fills in the XXXXXX, and
// removes it with everything in it on destruction; SetUp writes the SSH host key there.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorn_itest_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A UDP socket of the test's own, for a client assembled from its parts.
class UdpPeer {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port; local_endpoint later reports
  // it.
  explicit UdpPeer(asio::io_context& io)
      : socket_(io, SocketAddr(asio::ip::make_address("127.0.0.1"), 0)) {}
  asio::ip::udp::socket& socket() { return socket_; }

  // Works on the native descriptor with poll and recv, so the io_context is never run. It waits up
  // to 10000 ms for a single reply datagram of at most 4096 bytes, and returns nullopt on a
  // timeout or a recv error.
  std::optional<Packet> exchange(const Packet& request, const SocketAddr& server) {
    socket_.send_to(asio::buffer(request.data(), request.size()), server);
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    std::array<uint8_t, 4096> buf;
    auto n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    return Packet::copy(vorn_common::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }

 private:
  asio::ip::udp::socket socket_;
};

// One in-process client: its TUN device, the way to stop it and its outcome.
struct RunningClient {
  std::shared_ptr<MemoryTun> tun;
  // Sending side of a capacity-1 channel whose receiver run_client holds; one value asks the
  // client to stop.
  vorn_client::StopSender stop;
  // Emptied once a test has collected the outcome itself, so TearDown skips that client.
  std::optional<Spawned<vorn_common::Status>> result;
};

// SetUp starts a complete server on loopback, tests start clients through start_client, and
// TearDown stops the clients before the runtime is destroyed.
class ServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Self-signed certificate and key for the QUIC listener, passed inline as PEM text.
    auto cert = vorn_common::generate_self_signed_certificate("vorn.test");
    ASSERT_TRUE(cert);
    const std::string host_key = (dir_.path / "ssh_host_ed25519").string();
    // Runs ssh-keygen quietly with an empty passphrase and comment to write an ed25519 host key
    // into the temporary directory; SetUp fails if it exits nonzero.
    auto keygen = vorn_test::run_process(
        {"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", "", "-t", "ed25519", "-f", host_key});
    ASSERT_EQ(keygen.status, 0) << keygen.err;

    Config cfg;
    // Port 0, so the real QUIC/UDP address is only known once udp_local_address reports it.
    cfg.server.quic_bind_to = "127.0.0.1:0";
    // The SSH listener needs a fixed port in the config, so a free one is chosen here in advance;
    // the tcp_port_open wait below confirms it is listening.
    ssh_port_ = vorn_test::unused_tcp_port();
    cfg.server.ssh_bind_to = "127.0.0.1:" + std::to_string(ssh_port_);
    cfg.server.ssh_host_key = host_key;
    cfg.crypto.quic_cert = cert->cert_pem;
    cfg.crypto.quic_key = cert->key_pem;
    cfg.crypto.server_signing_key = vorn_common::base64_encode(server_key_.seed());
    // Both client identities are listed by fingerprint, so either can authenticate without any
    // remote approval.
    for (const auto& k : client_keys_) {
      cfg.authentication.allowed_clients.push_back(
          vorn_common::generate_key_fingerprint(k.public_key()));
    }
    auto server = VornServer::create(cfg);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Must come before run_with_tun; ShortSessionLifetimeTest changes unused_session_lifetime_ in
    // its constructor, which runs before SetUp.
    server_->set_unused_session_lifetime(unused_session_lifetime_);
    auto tun = MemoryTun::create(rt_->executor(), "server-tun");
    ASSERT_TRUE(tun);
    server_tun_ = *tun;
    // The server task runs on the fixture's runtime; TearDown checks it is still running.
    running_.emplace(*rt_, server_->run_with_tun(*rt_, server_tun_));
    // Clients need the bound UDP address, so SetUp waits until the server reports one.
    ASSERT_TRUE(wait_until([&] { return server_->udp_local_address().has_value(); }));
    // The SSH service announces itself before it listens.
    ASSERT_TRUE(wait_until([&] { return tcp_port_open(ssh_port_); }));
  }

  // Blocking connect on a throwaway io_context; success means something is listening. The probe
  // socket closes when it goes out of scope.
  static bool tcp_port_open(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    asio::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }

  // Clients leave before the runtime goes, so their connections are closed
  // on both ends.
  void TearDown() override {
    // Each client still owned by the fixture is asked to stop and gets 10 s to finish. A full
    // channel is ignored here because one stop value is enough.
    for (auto& c : clients_) {
      if (!c.result) continue;
      (void)c.stop.try_send(1);
      EXPECT_TRUE(c.result->get(10s)) << "client did not stop";
    }
    // A server task that has already finished means it stopped during the test.
    EXPECT_FALSE(running_->done()) << "the server stopped by itself";
    // Clients go first because their TUN devices were made on the runtime's executor.
    clients_.clear();
    rt_.reset();
  }

  vorn_client::ClientConfig client_config(std::size_t which, Transport transport) {
    vorn_client::ClientConfig cfg;
    // Uses the UDP address the server actually bound, not the configured port 0.
    cfg.server = vorn_common::to_string(*server_->udp_local_address());
    cfg.ssh_server = "127.0.0.1:" + std::to_string(ssh_port_);
    cfg.server_public_key = vorn_common::base64_encode(server_key_.public_key());
    // `which` picks the identity from client_keys_; the client takes the seed in base64, like the
    // server's signing key.
    cfg.client_key = vorn_common::base64_encode(client_keys_[which].seed());
    cfg.transport = transport;
    return cfg;
  }

  // clients_ is a deque, so the reference returned here stays valid when later clients are added.
  RunningClient& start_client(std::size_t which, Transport transport = Transport::Udp) {
    RunningClient& c = clients_.emplace_back();
    c.tun = *MemoryTun::create(rt_->executor(), "client-tun-" + std::to_string(which));
    auto [stop_tx, stop_rx] = vorn_common::make_channel<int>(1);
    c.stop = std::move(stop_tx);
    ClientOptions options;
    options.config = client_config(which, transport);
    options.tun_device = c.tun;
    // The client runs as a task on the runtime; its Status outcome is read through result.
    c.result.emplace(*rt_, vorn_client::run_client(std::move(options), std::move(stop_rx)));
    return c;
  }

  // Sends a packet up from the client's device and returns what came out of
  // the server's (the first packet also brings the client's stream up).
  std::optional<Packet> up(RunningClient& c, const Packet& p) {
    // A failed inject gives nullopt; otherwise this waits up to 10 s for the next packet the
    // server's device writes, which the caller compares with the one it sent.
    if (!c.tun->inject(p)) return std::nullopt;
    return server_tun_->wait_written(10s);
  }

  bool wait_tunnel(std::size_t which, const std::string& via, const std::string& vpn_ip) {
    return wait_until([&] {
      return log_.contains("Tunnel up on client-tun-" + std::to_string(which) + " via " + via +
                           ": address " + vpn_ip + " ");
    });
  }

  // Authentication without a handshake over UDP of the test's own.
  std::optional<vorn_client::ClientSession> authenticate(UdpPeer& peer, std::size_t which) {
    // Runs the three handshake steps by hand: hello, then the request built from the server's DH
    // reply, then the session taken from the auth reply. A missing reply or a rejected step yields
    // nullopt.
    const auto server = *server_->udp_local_address();
    vorn_client::ClientHandshake client(client_keys_[which], server_key_.public_key());
    auto dh = peer.exchange(client.start().value(), server);
    if (!dh) return std::nullopt;
    auto request = client.on_server_exchange(dh->span());
    if (!request) return std::nullopt;
    auto auth = peer.exchange(*request, server);
    if (!auth) return std::nullopt;
    auto session = client.on_auth_response(auth->span());
    if (!session) return std::nullopt;
    return std::move(*session);
  }

  // Defaults to the server's own lifetime; a subclass may change it before SetUp applies it.
  std::chrono::milliseconds unused_session_lifetime_ = kUnusedSessionLifetime;
  // Declared before the runtime and the server, so it is constructed first and captures their log
  // lines from the start.
  vorn_test::LogCapture log_{"info"};
  TempDir dir_;
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create());
  SigningKey server_key_ = SigningKey::generate();
  // Two identities, so two clients can hold separate sessions; index 0 or 1 is the `which` of the
  // helpers.
  std::vector<SigningKey> client_keys_ = {SigningKey::generate(), SigningKey::generate()};
  uint16_t ssh_port_ = 0;
  std::unique_ptr<VornServer> server_;
  std::shared_ptr<MemoryTun> server_tun_;
  std::optional<Spawned<vorn_common::Status>> running_;
  // Deque, so references handed out by start_client are never invalidated.
  std::deque<RunningClient> clients_;
};

// The first client gets 10.0.0.3. Three packets go up, with the third argument taking 100, 600 and
// 1100, then three come down, and stopping the client must free its registry entry and address.
TEST_F(ServerClientTest, PacketsCrossTheTunnelBothWaysAndTheSessionEndsWithTheClient) {
  auto& client = start_client(0);
  ASSERT_TRUE(wait_tunnel(0, "UDP", "10.0.0.3"));
  for (uint8_t i = 0; i < 3; ++i) {
    const auto p = ipv4_packet("10.0.0.3", kServerVpnIp, 100 + i * 500, i);
    EXPECT_EQ(up(client, p), p);
  }
  for (uint8_t i = 0; i < 3; ++i) {
    const auto p = ipv4_packet(kServerVpnIp, "10.0.0.3", 1300, static_cast<uint8_t>(10 + i));
    ASSERT_TRUE(server_tun_->inject(p));
    EXPECT_EQ(client.tun->wait_written(10s), p);
  }
  const auto& registry = server_->registry();
  EXPECT_EQ(registry->active_clients(), 1u);

  // Stops the client directly; a successful Status is expected.
  ASSERT_EQ(client.stop.try_send(1), vorn_common::TrySend::Ok);
  auto result = client.result->get(10s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().message();
  // Marks the client as finished, so TearDown does not stop it a second time.
  client.result.reset();
  // The server removes the client after the connection ends, not at once, so both counts are
  // polled.
  EXPECT_TRUE(wait_until(
      [&] { return registry->active_clients() == 0 && registry->ip_pool().used_count() == 0; }));
  EXPECT_TRUE(log_.contains("Cleaning up resources for client 10.0.0.3."));
  EXPECT_TRUE(log_.contains("[Registry] Client 10.0.0.3 removed."));
}

TEST_F(ServerClientTest, TwoClientsEachGetOnlyTheirOwnPackets) {
  auto& a = start_client(0);
  ASSERT_TRUE(wait_tunnel(0, "UDP", "10.0.0.3"));
  auto& b = start_client(1);
  ASSERT_TRUE(wait_tunnel(1, "UDP", "10.0.0.4"));
  const auto from_a = ipv4_packet("10.0.0.3", kServerVpnIp, 80, 1);
  const auto from_b = ipv4_packet("10.0.0.4", kServerVpnIp, 80, 2);
  // One packet up from each client first brings its stream up before the server sends anything
  // down.
  EXPECT_EQ(up(a, from_a), from_a);
  EXPECT_EQ(up(b, from_b), from_b);

  std::vector<Packet> to_a, to_b;
  for (uint8_t i = 0; i < 10; ++i) {
    // i % 3 != 0 sends i = 1, 2, 4, 5, 7 and 8 to a (six packets) and i = 0, 3, 6 and 9 to b (four
    // packets).
    const bool for_a = i % 3 != 0;
    const auto p = ipv4_packet(kServerVpnIp, for_a ? "10.0.0.3" : "10.0.0.4", 200, i);
    (for_a ? to_a : to_b).push_back(p);
    ASSERT_TRUE(server_tun_->inject(p));
  }
  // Each device must get exactly its own packets, in the order injected.
  for (const auto& p : to_a) EXPECT_EQ(a.tun->wait_written(10s), p);
  for (const auto& p : to_b) EXPECT_EQ(b.tun->wait_written(10s), p);
  // A short wait proves nothing extra arrived at either client.
  EXPECT_FALSE(a.tun->wait_written(200ms));
  EXPECT_FALSE(b.tun->wait_written(200ms));
}

TEST_F(ServerClientTest, ClientOverSshReachesTheSameTunnel) {
  auto& client = start_client(0, Transport::Ssh);
  ASSERT_TRUE(wait_tunnel(0, "SSH", "10.0.0.3")) << log_.text();
  // Beyond the client's own tunnel line, the server's registry must also count the client before
  // packets are sent.
  ASSERT_TRUE(wait_until([&] { return server_->registry()->active_clients() == 1; }));
  const auto p = ipv4_packet("10.0.0.3", kServerVpnIp, 1400, 1);
  EXPECT_EQ(up(client, p), p);
  const auto q = ipv4_packet(kServerVpnIp, "10.0.0.3", 1400, 2);
  ASSERT_TRUE(server_tun_->inject(q));
  EXPECT_EQ(client.tun->wait_written(10s), q);
}

// Authenticates from one UDP socket, then opens QUIC from a second one. The server must find the
// session by its nonce prefix and move it to the new address.
TEST_F(ServerClientTest, ClientThatMovedBeforeConnectingIsBoundToItsSession) {
  const auto server = *server_->udp_local_address();
  asio::io_context io;
  UdpPeer handshake_socket(io);
  auto session = authenticate(handshake_socket, 0);
  ASSERT_TRUE(session);

  // QUIC comes from another port, as after a NAT rebinding.
  auto moved = vorn_common::UdpDatagramSocket::bind(
      rt_->executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(moved);
  const auto moved_addr = (*moved)->local_address();
  // Seals the QUIC datagrams with the session cipher and nonce prefix, the same way a full
  // client's socket would.
  auto sealed = std::make_shared<vorn_client::ClientSessionSocket>(*moved, session->cipher,
                                                                   session->nonce_prefix, 0);
  const auto p = ipv4_packet("10.0.0.3", kServerVpnIp, 120, 7);
  std::shared_ptr<vorn_common::QuicConnection> conn;
  auto connect = [&]() -> asio::awaitable<void> {
    // The PEM text the auth response carried is handed to QUIC connect.
    std::string pem(session->response.quic_cert.begin(), session->response.quic_cert.end());
    auto c =
        co_await vorn_common::QuicClient::connect(rt_->executor(), sealed, server, std::move(pem));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) co_return;
    conn = *c;
    auto stream = co_await conn->open_bidi_stream();
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    // Two-byte length prefix with a high byte of 0, so this frame only holds packets shorter than
    // 256 bytes.
    const std::array<uint8_t, 2> hdr{0, static_cast<uint8_t>(p.size())};
    const std::array<asio::const_buffer, 2> frame{asio::buffer(hdr),
                                                  asio::buffer(p.data(), p.size())};
    co_await asio::async_write(**stream, frame, asio::use_awaitable);
  };
  // Drives the coroutine on the runtime until it finishes; conn is set only if the connect
  // succeeded.
  vorn_test::run_to_end(*rt_, connect());
  ASSERT_TRUE(conn);
  EXPECT_EQ(server_tun_->wait_written(10s), p);
  // The registry logs the move from the handshake socket's port to the QUIC socket's port.
  EXPECT_TRUE(log_.contains("[Registry] Client 10.0.0.3 roamed from " +
                            vorn_common::to_string(handshake_socket.socket().local_endpoint()) +
                            " to " + vorn_common::to_string(moved_addr)));
  EXPECT_TRUE(log_.contains("QUIC session accepted for client VPN IP: 10.0.0.3 (" +
                            vorn_common::to_string(moved_addr) + ")"));
  // Closes the connection and waits until it is closed, so it ends before TearDown tears the
  // server down.
  conn->close(0, "done");
  vorn_test::run_to_end(*rt_, conn->wait_closed());
}

class ShortSessionLifetimeTest : public ServerClientTest {
 protected:
  // Set in the constructor, so SetUp hands 300 ms to the server.
  ShortSessionLifetimeTest() { unused_session_lifetime_ = 300ms; }
};

// Client 0 connects fully and then stays quiet. Client 1 only authenticates over a bare UDP socket
// and never opens QUIC, so only its session may be released.
TEST_F(ShortSessionLifetimeTest, OnlySessionsWithoutAConnectionAreReleased) {
  // Connected, but with nothing to send for longer than the lifetime.
  auto& idle = start_client(0);
  ASSERT_TRUE(wait_tunnel(0, "UDP", "10.0.0.3"));
  asio::io_context io;
  UdpPeer peer(io);
  auto never_connects = authenticate(peer, 1);
  ASSERT_TRUE(never_connects);
  // The second session handed out gets the next address.
  ASSERT_EQ(never_connects->response.ip, "10.0.0.4");

  const auto& registry = server_->registry();
  ASSERT_TRUE(wait_until([&] {
    return log_.contains("[AUTH] Session of 10.0.0.4 never brought up its connection; released.");
  }));
  // The released session is gone from both lookups; the one address still in use is the idle
  // client's 10.0.0.3.
  EXPECT_EQ(registry->get_by_prefix(never_connects->nonce_prefix), nullptr);
  EXPECT_EQ(registry->get_by_addr(peer.socket().local_endpoint()), nullptr);
  EXPECT_EQ(registry->ip_pool().used_count(), 1u);

  // The idle client's timer ran out first; its tunnel still works.
  EXPECT_FALSE(log_.contains("Session of 10.0.0.3")) << log_.text();
  // Both directions still work well after 300 ms.
  const auto p = ipv4_packet("10.0.0.3", kServerVpnIp, 100, 1);
  EXPECT_EQ(up(idle, p), p);
  const auto q = ipv4_packet(kServerVpnIp, "10.0.0.3", 100, 2);
  ASSERT_TRUE(server_tun_->inject(q));
  EXPECT_EQ(idle.tun->wait_written(10s), q);
}

}  // namespace
}  // namespace vorn_server

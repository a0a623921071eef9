/*
 * Exercises the QUIC endpoint end to end. A QuicServer and QuicClient talk over an in-memory
 * MemoryLink, whose loss, duplication, reordering and address rebinding the tests control, or over
 * real loopback UDP sockets. Each test body is a coroutine driven to completion by run on the
 * fixture's Runtime. Most traffic uses a framing of a two-byte big-endian length plus payload,
 * echoed back by the server. One self-signed certificate serves the whole suite as server identity
 * and as the client's pinned certificate, and TearDown waits for every connection to end before
 * the runtime is destroyed.
 */
#include "common/quic_endpoint.hpp"

#include <future>
#include <iostream>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/quic_core.hpp"
#include "common/runtime.hpp"
#include "common/tls_cert.hpp"
#include "tests/support/memory_link.hpp"

namespace vorn_common {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using vorn_test::LinkConditions;
using vorn_test::MemoryLink;

SocketAddr addr(const char* ip, uint16_t port) {
  return SocketAddr(asio::ip::make_address(ip), port);
}

// Runs `task` to completion on the runtime; a test that hangs aborts instead
// of stalling the suite.
template <class T>
T run(Runtime& rt, awaitable<T> task, std::chrono::seconds limit = 60s) {
  std::promise<T> done;
  auto fut = done.get_future();
  // Exceptions from task reach the caller through the future; v is empty for awaitable<void> and
  // holds one value otherwise.
  asio::co_spawn(rt.io(), std::move(task), [&done](std::exception_ptr e, auto... v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v)...);
    }
  });
  // The completion handler holds a reference to the local promise, so on timeout the process
  // aborts instead of returning and leaving the handler to write into a dead frame.
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::cerr << "test task did not finish within " << limit.count() << " s\n";
    std::abort();
  }
  return fut.get();
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Deterministic payload that both sides can rebuild. Its length is 1 + (i * 7919) % 1400, so 1 to
// 1400 bytes (i = 1 gives 920). Byte j is (i * 31 + j) mod 256, so neighbouring messages differ in
// both length and content.
Bytes message(std::size_t i) {
  Bytes m(1 + (i * 7919) % 1400);
  for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<uint8_t>(i * 31 + j);
  return m;
}

// The header and payload go out in one gathered write; payloads must stay under 65536 bytes to fit
// the two-byte length.
awaitable<void> write_msg(QuicStream& s, ByteView payload) {
  const std::array<uint8_t, 2> hdr{static_cast<uint8_t>(payload.size() >> 8),
                                   static_cast<uint8_t>(payload.size())};
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(hdr),
                                               asio::buffer(payload.data(), payload.size())};
  co_await asio::async_write(s, bufs, use_awaitable);
}

// nullopt at a clean end of stream.
awaitable<std::optional<Bytes>> read_msg(QuicStream& s) {
  std::array<uint8_t, 2> hdr{};
  auto [ec, n] =
      co_await asio::async_read(s, asio::buffer(hdr), asio::experimental::as_tuple(use_awaitable));
  // EOF before any header byte is a clean end; EOF partway through the header, or any other error,
  // throws.
  if (ec == asio::error::eof && n == 0) co_return std::nullopt;
  if (ec) throw std::system_error(ec);
  // A short body read throws from the use_awaitable completion, so a truncated message never comes
  // back as data.
  Bytes m(static_cast<std::size_t>(hdr[0]) << 8 | hdr[1]);
  co_await asio::async_read(s, asio::buffer(m), use_awaitable);
  co_return m;
}

// Sends `count` messages and checks that the same come back, then the FIN.
awaitable<void> exchange(std::shared_ptr<QuicStream> s, std::size_t first, std::size_t count,
                         bool finish) {
  // The lambdas capture by reference; the && below awaits both before exchange returns, so the
  // captures outlive them.
  auto writer = [&]() -> awaitable<void> {
    for (std::size_t i = first; i < first + count; ++i) co_await write_msg(*s, message(i));
    if (finish) s->finish();
  };
  auto reader = [&]() -> awaitable<void> {
    // The reader stops at the first missing message rather than reporting every later one as well.
    for (std::size_t i = first; i < first + count; ++i) {
      auto m = co_await read_msg(*s);
      EXPECT_TRUE(m && *m == message(i)) << "message " << i;
      if (!m) co_return;
    }
    // The peer answers our FIN with its own, which read_msg reports as nullopt.
    if (finish) {
      EXPECT_FALSE(co_await read_msg(*s));
    }
  };
  co_await (writer() && reader());
}

// Echoes every message on the connection's stream until the peer finishes.
awaitable<void> echo(std::shared_ptr<QuicConnection> conn) {
  // Only one stream per connection is accepted; if accept yields nothing, echo ends without
  // reading.
  auto s = co_await conn->accept_bidi_stream();
  if (!s) co_return;
  while (auto m = co_await read_msg(*s)) co_await write_msg(*s, *m);
  // Finishing only after the peer's FIN gives exchange the end of stream it expects.
  s->finish();
}

class QuicEndpointTest : public ::testing::Test {
 protected:
  // Runs once per suite: libsodium must be initialised before randombytes_buf is used, and the one
  // certificate generated here is shared by every test.
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    auto ck = generate_self_signed_certificate("vorn.test");
    ASSERT_TRUE(ck);
    cert_ = new CertificateAndKey(*ck);
  }

  void SetUp() override {
    auto r = Runtime::create();
    ASSERT_TRUE(r);
    rt_ = std::move(*r);
  }

  // Connections reference their endpoint until they end; let them all end
  // before the runtime goes, or their state would outlive it.
  void TearDown() override {
    // Closing each server lets its connections end; the loop then polls live_count for up to 5 s
    // (500 x 10 ms).
    for (auto& s : servers_) s.close();
    servers_.clear();
    for (int i = 0; i < 500 && quic_detail::ConnectionCore::live_count() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(quic_detail::ConnectionCore::live_count(), 0u);
    rt_.reset();
  }

  // A 10 ms initial RTT estimate; tests start from this config and change single fields as needed.
  static QuicTransportConfig transport() {
    QuicTransportConfig t;
    t.initial_rtt = 10ms;
    return t;
  }

  QuicServerConfig server_config(QuicTransportConfig t = transport()) {
    auto id = load_cert_and_key(cert_->cert_pem, cert_->key_pem);
    EXPECT_TRUE(id);
    QuicServerConfig c;
    c.identity = *id;
    c.transport = t;
    return c;
  }

  // Stored in servers_ so TearDown closes it, and so tests can read connection_count through
  // servers_[0].
  QuicServer start_server(std::shared_ptr<DatagramSocket> socket, QuicServerConfig config) {
    auto s = QuicServer::create(rt_->executor(), std::move(socket), std::move(config));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    servers_.push_back(*s);
    return *s;
  }

  // Accepts connections and echoes every message of their stream.
  void serve_echo(QuicServer server) {
    auto ex = rt_->executor();
    // The accept loop ends when accept yields null, which happens once the server is closed.
    // Exceptions from each echo are ignored, so one broken connection does not end the loop.
    asio::co_spawn(
        ex,
        [server, ex]() mutable -> awaitable<void> {
          for (;;) {
            auto conn = co_await server.accept();
            if (!conn) co_return;
            asio::co_spawn(
                ex, [conn]() { return echo(conn); }, [](std::exception_ptr) {});
          }
        },
        [](std::exception_ptr) {});
  }

  // The client pins the suite certificate. A failed connect records a test failure and yields
  // nullptr, so callers can simply return.
  awaitable<std::shared_ptr<QuicConnection>> connect(std::shared_ptr<DatagramSocket> socket,
                                                     SocketAddr server,
                                                     QuicTransportConfig t = transport()) {
    QuicClientSettings settings;
    settings.transport = t;
    auto c = co_await QuicClient::connect(rt_->executor(), std::move(socket), server,
                                          cert_->cert_pem, settings);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    co_return c ? *c : nullptr;
  }

  static CertificateAndKey* cert_;
  std::unique_ptr<Runtime> rt_;
  std::vector<QuicServer> servers_;
  // These addresses exist only on the MemoryLink; no real interface is bound for them.
  const SocketAddr server_addr_ = addr("10.0.0.1", 443);
  const SocketAddr client_addr_ = addr("10.0.0.2", 50000);
};

CertificateAndKey* QuicEndpointTest::cert_ = nullptr;

TEST_F(QuicEndpointTest, MessagesSurviveALossyLinkBothWays) {
  LinkConditions lossy;
  lossy.loss = 0.05;
  lossy.duplicate = 0.02;
  lossy.reorder = 0.05;
  lossy.would_block = 0.05;
  // The fixed seed makes the faults repeat from run to run. The stats checks after the run confirm
  // that each kind of fault actually happened, so the test cannot pass on a clean link.
  lossy.seed = 7;
  auto link = MemoryLink::create(rt_->executor(), lossy);
  auto server = start_server(link->add_socket(server_addr_), server_config());
  serve_echo(server);
  run(*rt_, [&]() -> awaitable<void> {
    auto conn = co_await connect(link->add_socket(client_addr_), server_addr_);
    if (!conn) co_return;
    EXPECT_EQ(conn->remote_address(), server_addr_);
    auto s = co_await conn->open_bidi_stream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    co_await exchange(*s, 0, 3000, true);
  }());
  const auto stats = link->stats();
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_GT(stats.duplicated, 0u);
  EXPECT_GT(stats.reordered, 0u);
}

TEST_F(QuicEndpointTest, ClientMovingToANewAddressKeepsTheConnection) {
  auto link = MemoryLink::create(rt_->executor());
  auto server = start_server(link->add_socket(server_addr_), server_config());
  const SocketAddr moved = addr("10.0.0.3", 40000);
  run(*rt_, [&]() -> awaitable<void> {
    auto client_socket = link->add_socket(client_addr_);
    // Awaiting connect and accept together yields both ends of the connection without fixing an
    // order between them.
    auto both = co_await (connect(client_socket, server_addr_) && server.accept());
    auto conn = std::get<0>(both);
    auto accepted = std::get<1>(both);
    if (!conn || !accepted) co_return;
    EXPECT_EQ(accepted->remote_address(), client_addr_);
    asio::co_spawn(
        rt_->executor(), [accepted]() { return echo(accepted); }, asio::detached);
    auto s = co_await conn->open_bidi_stream();
    if (!s) co_return;
    co_await exchange(*s, 0, 100, false);
    // Rebinding changes the client socket's source address mid-stream. The next 300 messages must
    // still arrive, and the server must learn the new address.
    link->rebind(client_socket, moved);
    co_await exchange(*s, 100, 300, true);
    EXPECT_EQ(accepted->remote_address(), moved);
    // Empty close info means the connection survived the move.
    EXPECT_FALSE(conn->close_info());
  }());
}

TEST_F(QuicEndpointTest, PeerSeesCloseCodeAndReason) {
  auto link = MemoryLink::create(rt_->executor());
  auto server = start_server(link->add_socket(server_addr_), server_config());
  run(*rt_, [&]() -> awaitable<void> {
    auto both = co_await (connect(link->add_socket(client_addr_), server_addr_) && server.accept());
    auto conn = std::get<0>(both);
    auto accepted = std::get<1>(both);
    if (!conn || !accepted) co_return;
    auto s = co_await conn->open_bidi_stream();
    if (!s) co_return;
    co_await write_msg(**s, message(1));
    // Application close with code 0 from the server side. The client's pending read then fails
    // with connection_aborted, and its close info carries the same code and reason.
    accepted->close(0, "Transport layer association failed");
    std::array<uint8_t, 16> buf;
    auto [ec, n] = co_await (*s)->async_read_some(asio::buffer(buf),
                                                  asio::experimental::as_tuple(use_awaitable));
    EXPECT_EQ(ec, asio::error::connection_aborted);
    const QuicCloseInfo seen = co_await conn->wait_closed();
    EXPECT_EQ(seen.kind, QuicCloseInfo::Kind::PeerClose);
    EXPECT_TRUE(seen.application);
    EXPECT_EQ(seen.error_code, 0u);
    EXPECT_EQ(seen.reason, "Transport layer association failed");
    const QuicCloseInfo local = co_await accepted->wait_closed();
    EXPECT_EQ(local.kind, QuicCloseInfo::Kind::LocalClose);
    EXPECT_EQ(local.reason, "Transport layer association failed");
    // Writes after the end fail instead of buffering forever.
    auto [wec, wn] = co_await (*s)->async_write_some(asio::buffer(buf),
                                                     asio::experimental::as_tuple(use_awaitable));
    EXPECT_EQ(wec, asio::error::connection_aborted);
  }());
}

// echo accepts only the first bidi stream, so the second stream is expected to be reset while the
// first keeps echoing.
TEST_F(QuicEndpointTest, OnlyTheFirstStreamIsAccepted) {
  auto link = MemoryLink::create(rt_->executor());
  auto server = start_server(link->add_socket(server_addr_), server_config());
  serve_echo(server);
  run(*rt_, [&]() -> awaitable<void> {
    auto conn = co_await connect(link->add_socket(client_addr_), server_addr_);
    if (!conn) co_return;
    auto first = co_await conn->open_bidi_stream();
    auto second = co_await conn->open_bidi_stream();
    if (!first || !second) co_return;
    co_await write_msg(**first, message(1));
    co_await write_msg(**second, message(2));
    std::array<uint8_t, 16> buf;
    auto [ec, n] = co_await (*second)->async_read_some(asio::buffer(buf),
                                                       asio::experimental::as_tuple(use_awaitable));
    EXPECT_EQ(ec, asio::error::connection_reset);
    // message(1) went out on the first stream before the second was refused, so it comes back
    // first; exchange then starts at index 3.
    EXPECT_EQ(co_await read_msg(**first), message(1));
    co_await exchange(*first, 3, 20, true);
  }());
}

TEST_F(QuicEndpointTest, ACancelledReadLeavesTheStreamUsable) {
  auto link = MemoryLink::create(rt_->executor());
  auto server = start_server(link->add_socket(server_addr_), server_config());
  serve_echo(server);
  run(*rt_, [&]() -> awaitable<void> {
    auto conn = co_await connect(link->add_socket(client_addr_), server_addr_);
    if (!conn) co_return;
    auto s = co_await conn->open_bidi_stream();
    if (!s) co_return;
    std::array<uint8_t, 16> buf;
    asio::steady_timer timer(rt_->executor(), 50ms);
    // Nothing has been sent, so the timer always wins. The || cancels the read, and the exchange
    // that follows shows the cancellation left the stream usable.
    auto first = co_await ((*s)->async_read_some(asio::buffer(buf), use_awaitable) ||
                           timer.async_wait(use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    co_await exchange(*s, 0, 10, true);
  }());
}

TEST_F(QuicEndpointTest, ClosingTheServerEndsItsConnections) {
  auto link = MemoryLink::create(rt_->executor());
  auto server = start_server(link->add_socket(server_addr_), server_config());
  run(*rt_, [&]() -> awaitable<void> {
    auto both = co_await (connect(link->add_socket(client_addr_), server_addr_) && server.accept());
    auto conn = std::get<0>(both);
    if (!conn) co_return;
    // Closing the server ends its connections with code 0, which the client sees as a peer close;
    // afterwards accept yields nullptr.
    server.close();
    const auto end = co_await conn->wait_closed();
    EXPECT_EQ(end.kind, QuicCloseInfo::Kind::PeerClose) << end.to_string();
    EXPECT_EQ(end.error_code, 0u);
    EXPECT_EQ(co_await server.accept(), nullptr);
  }());
}

TEST_F(QuicEndpointTest, ConnectGivesUpWhenNobodyAnswers) {
  auto link = MemoryLink::create(rt_->executor());
  QuicTransportConfig t = transport();
  // No socket is bound at server_addr_ in this test, so nothing answers and connect fails once the
  // 1 s handshake timeout elapses.
  t.handshake_timeout = 1s;
  run(*rt_, [&]() -> awaitable<void> {
    QuicClientSettings settings;
    settings.transport = t;
    auto conn = co_await QuicClient::connect(rt_->executor(), link->add_socket(client_addr_),
                                             server_addr_, cert_->cert_pem, settings);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().causes().back(), "handshake timed out");
    }
  }());
}

TEST_F(QuicEndpointTest, IdleConnectionsTimeOutOnBothSides) {
  auto link = MemoryLink::create(rt_->executor());
  QuicTransportConfig t = transport();
  t.idle_timeout = 300ms;
  // Client and server use the same config t; neither sends after the handshake, so both reach the
  // 300 ms idle timeout.
  auto server = start_server(link->add_socket(server_addr_), server_config(t));
  run(*rt_, [&]() -> awaitable<void> {
    auto both =
        co_await (connect(link->add_socket(client_addr_), server_addr_, t) && server.accept());
    auto conn = std::get<0>(both);
    auto accepted = std::get<1>(both);
    if (!conn || !accepted) co_return;
    const auto client_end = co_await conn->wait_closed();
    const auto server_end = co_await accepted->wait_closed();
    EXPECT_EQ(client_end.kind, QuicCloseInfo::Kind::IdleTimeout) << client_end.to_string();
    EXPECT_EQ(server_end.kind, QuicCloseInfo::Kind::IdleTimeout) << server_end.to_string();
  }());
  // The endpoint forgets the connection (and its connection IDs).
  for (int i = 0; i < 200 && servers_[0].connection_count() > 0; ++i) {
    // Waits up to 2 s (200 x 10 ms) for the server to drop the connection.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(servers_[0].connection_count(), 0u);
}

TEST_F(QuicEndpointTest, ManyConnectionsAtOnce) {
  LinkConditions c;
  c.loss = 0.01;
  auto link = MemoryLink::create(rt_->executor(), c);
  auto server = start_server(link->add_socket(server_addr_), server_config());
  serve_echo(server);
  // 48 clients on distinct ports share one server over a link with 1% loss. Client i uses message
  // indices from i * 1000, so each stream carries its own contents.
  constexpr int kClients = 48;
  run(*rt_, [&]() -> awaitable<void> {
    auto channel = make_channel<bool>(kUnbounded);
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    for (int i = 0; i < kClients; ++i) {
      auto socket = link->add_socket(addr("10.0.1.1", static_cast<uint16_t>(20000 + i)));
      asio::co_spawn(
          rt_->executor(),
          [this, socket, tx, i]() mutable -> awaitable<void> {
            bool ok = false;
            std::shared_ptr<QuicConnection> conn;
            try {
              if ((conn = co_await connect(socket, server_addr_))) {
                auto s = co_await conn->open_bidi_stream();
                EXPECT_TRUE(s) << (s ? "" : s.error().message());
                if (s) {
                  co_await exchange(*s, static_cast<std::size_t>(i) * 1000, 30, true);
                  ok = true;
                }
              }
            } catch (const std::exception& e) {
              ADD_FAILURE() << "client " << i << ": " << e.what() << " "
                            << (conn && conn->close_info() ? conn->close_info()->to_string() : "");
            }
            // Each client reports exactly once, success or failure, into an unbounded channel, so
            // the receive loop gets one result per client.
            tx.try_send(ok);
          },
          asio::detached);
    }
    // Dropping the coroutine's own Sender leaves only the clients' copies; a receive with no value
    // counts as a failed client.
    tx = Sender<bool>();
    int ok = 0;
    for (int i = 0; i < kClients; ++i) ok += (co_await rx.async_receive()).value_or(false) ? 1 : 0;
    EXPECT_EQ(ok, kClients);
  }());
  // Every client dropped its handles: each connection closes cleanly.
  for (int i = 0; i < 300 && servers_[0].connection_count() > 0; ++i) {
    // Waits up to 3 s for the server to drop every connection.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(servers_[0].connection_count(), 0u);
}

TEST_F(QuicEndpointTest, ClientRejectsAServerWithAnotherCertificate) {
  auto link = MemoryLink::create(rt_->executor());
  auto server = start_server(link->add_socket(server_addr_), server_config());
  auto other = generate_self_signed_certificate("vorn.test");
  ASSERT_TRUE(other);
  run(*rt_, [&]() -> awaitable<void> {
    // The client pins a second certificate generated for the same name, so the handshake must fail
    // with the pinning error.
    auto conn = co_await QuicClient::connect(rt_->executor(), link->add_socket(client_addr_),
                                             server_addr_, other->cert_pem);
    EXPECT_FALSE(conn);
    if (conn) co_return;
    EXPECT_NE(conn.error().causes().back().find("does not match the pinned certificate"),
              std::string::npos)
        << conn.error().message();
  }());
}

TEST_F(QuicEndpointTest, StatelessAnswersToUnknownPackets) {
  auto link = MemoryLink::create(rt_->executor());
  auto server = start_server(link->add_socket(server_addr_), server_config());
  auto probe = link->add_socket(client_addr_);
  // Answer to one datagram, or an empty vector when none comes.
  auto ask = [&](Bytes datagram) {
    return run(*rt_, [&]() -> awaitable<Bytes> {
      const SendItem item{server_addr_, datagram};
      probe->try_send({&item, 1});
      asio::steady_timer timer(rt_->executor(), 300ms);
      // Waits at most 300 ms for a reply; with no datagram, try_receive returns 0 and ask yields
      // an empty vector.
      co_await (probe->wait_readable() || timer.async_wait(use_awaitable));
      std::array<uint8_t, 2048> buf;
      std::array<RecvSlot, 1> slot{RecvSlot{buf, 0, {}}};
      if (probe->try_receive(slot) == 0) co_return Bytes{};
      co_return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(slot[0].len));
    }());
  };
  // A long-header datagram padded to 1200 bytes, the least QUIC accepts for a client's first
  // datagram. The copy cut to 1199 bytes below must draw no answer.
  Bytes unknown_version(1200, 0);
  unknown_version[0] = 0xc0;
  const uint8_t version_and_cids[] = {0x0a, 0x0a, 0x0a, 0x0a, 8, 1, 2, 3, 4,
                                      5,    6,    7,    8,    4, 9, 9, 9, 9};
  std::copy(std::begin(version_and_cids), std::end(version_and_cids), unknown_version.begin() + 1);
  const Bytes vn = ask(unknown_version);
  // A version negotiation reply needs 7 fixed bytes (first byte, zero version and two ID lengths),
  // the echoed 8- and 4-byte connection IDs, and at least one 4-byte version.
  ASSERT_GE(vn.size(), 7u + 4 + 8 + 4);
  EXPECT_EQ(vn[0] & 0x80, 0x80);
  EXPECT_EQ(Bytes(vn.begin() + 1, vn.begin() + 5), Bytes(4, 0));  // version 0: negotiation
  const uint8_t v1[] = {0, 0, 0, 1};
  EXPECT_NE(std::search(vn.begin(), vn.end(), std::begin(v1), std::end(v1)), vn.end());
  unknown_version.resize(1199);
  EXPECT_TRUE(ask(unknown_version).empty());

  Bytes short_header(100);
  randombytes_buf(short_header.data(), short_header.size());
  // A short-header packet for no known connection should draw a stateless reset. The reset must be
  // shorter than its trigger and keep the short-header form bits 01; a 22-byte trigger is expected
  // to get no reply.
  short_header[0] = 0x40;
  const Bytes reset = ask(short_header);
  ASSERT_FALSE(reset.empty());
  EXPECT_LT(reset.size(), short_header.size());
  EXPECT_EQ(reset[0] & 0xc0, 0x40);
  short_header.resize(22);
  EXPECT_TRUE(ask(short_header).empty());
}

TEST_F(QuicEndpointTest, AnUnreadStreamHoldsTheWriterBack) {
  auto link = MemoryLink::create(rt_->executor());
  const QuicTransportConfig t = transport();
  auto server = start_server(link->add_socket(server_addr_), server_config(t));
  // 16 MiB, far more than the flow-control windows, so the writer must stall until the reader
  // drains.
  constexpr std::size_t kTotal = 16 << 20;
  run(*rt_, [&]() -> awaitable<void> {
    auto both = co_await (connect(link->add_socket(client_addr_), server_addr_) && server.accept());
    auto conn = std::get<0>(both);
    auto accepted = std::get<1>(both);
    if (!conn || !accepted) co_return;
    auto s = co_await conn->open_bidi_stream();
    if (!s) co_return;
    std::atomic<std::size_t> written{0};
    auto writer = [&]() -> awaitable<void> {
      Bytes chunk(16384, 0x5a);
      while (written < kTotal) {
        written += co_await (*s)->async_write_some(
            asio::buffer(chunk.data(), std::min(chunk.size(), kTotal - written)), use_awaitable);
      }
      (*s)->finish();
    };
    auto reader = [&]() -> awaitable<void> {
      auto in = co_await accepted->accept_bidi_stream();
      co_await sleep_for(400ms);
      // After 400 ms without reading, the writer can have handed over at most
      // stream_receive_window + send_window bytes.
      EXPECT_LE(written.load(), t.stream_receive_window + t.send_window);
      EXPECT_GT(written.load(), 0u);
      std::size_t got = 0;
      Bytes buf(65536);
      for (;;) {
        auto [ec, n] = co_await in->async_read_some(asio::buffer(buf),
                                                    asio::experimental::as_tuple(use_awaitable));
        // n is counted before ec is checked, so bytes delivered by the read that also reports the
        // end are not lost.
        got += n;
        if (ec) break;
      }
      EXPECT_EQ(got, kTotal);
    };
    co_await (writer() && reader());
  }());
}

TEST_F(QuicEndpointTest, RealUdpSocketsOnLoopback) {
  // Port 0 lets the OS pick a port; local_address reports it so the client can dial it.
  auto server_socket = UdpDatagramSocket::bind(rt_->executor(), addr("127.0.0.1", 0));
  auto client_socket = UdpDatagramSocket::bind(rt_->executor(), addr("127.0.0.1", 0));
  ASSERT_TRUE(server_socket && client_socket);
  const SocketAddr where = (*server_socket)->local_address();
  auto server = start_server(*server_socket, server_config());
  serve_echo(server);
  run(*rt_, [&]() -> awaitable<void> {
    auto conn = co_await connect(*client_socket, where);
    if (!conn) co_return;
    auto s = co_await conn->open_bidi_stream();
    if (!s) co_return;
    co_await exchange(*s, 0, 500, true);
  }());
}

TEST(UdpDatagramSocketTest, BatchesCarrySourcesAndDropOversizedDatagrams) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  auto a = UdpDatagramSocket::bind((*rt)->executor(), addr("127.0.0.1", 0));
  auto b = UdpDatagramSocket::bind((*rt)->executor(), addr("127.0.0.1", 0));
  ASSERT_TRUE(a && b);
  // The 3000-byte datagram exceeds the 2048-byte receive slots and is expected to be dropped, not
  // truncated. So only two of the three arrive, in send order, each with its sender's address.
  const Bytes small(100, 1), big(3000, 2), last(7, 3);
  const SocketAddr to = (*b)->local_address();
  const std::array<SendItem, 3> items{SendItem{to, small}, SendItem{to, big}, SendItem{to, last}};
  ASSERT_EQ((*a)->try_send(items), 3u);
  // Four 2048-byte slots carved from one buffer; the spare slot shows that the oversized datagram
  // does not turn up in another slot.
  std::vector<uint8_t> storage(4 * 2048);
  std::array<RecvSlot, 4> slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].buf = std::span<uint8_t>(storage.data() + i * 2048, 2048);
  }
  std::size_t got = 0;
  // Polls up to 100 times, 5 ms apart; each call fills only the slots still unused, via
  // subspan(got).
  for (int i = 0; i < 100 && got < 2; ++i) {
    got += (*b)->try_receive(std::span<RecvSlot>(slots).subspan(got));
    if (got < 2) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(slots[0].len, small.size());
  EXPECT_EQ(slots[0].from, (*a)->local_address());
  EXPECT_EQ(slots[1].len, last.size());
  EXPECT_EQ(slots[1].buf[0], 3);
}

}  // namespace
}  // namespace vorn_common

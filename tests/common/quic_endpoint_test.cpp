#include "common/quic_endpoint.hpp"

#include <future>
#include <iostream>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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
  asio::co_spawn(rt.io(), std::move(task), [&done](std::exception_ptr e, auto... v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v)...);
    }
  });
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

Bytes message(std::size_t i) {
  Bytes m(1 + (i * 7919) % 1400);
  for (std::size_t j = 0; j < m.size(); ++j) m[j] = static_cast<uint8_t>(i * 31 + j);
  return m;
}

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
  if (ec == asio::error::eof && n == 0) co_return std::nullopt;
  if (ec) throw std::system_error(ec);
  Bytes m(static_cast<std::size_t>(hdr[0]) << 8 | hdr[1]);
  co_await asio::async_read(s, asio::buffer(m), use_awaitable);
  co_return m;
}

// Sends `count` messages and checks that the same come back, then the FIN.
awaitable<void> exchange(std::shared_ptr<QuicStream> s, std::size_t first, std::size_t count,
                         bool finish) {
  auto writer = [&]() -> awaitable<void> {
    for (std::size_t i = first; i < first + count; ++i) co_await write_msg(*s, message(i));
    if (finish) s->finish();
  };
  auto reader = [&]() -> awaitable<void> {
    for (std::size_t i = first; i < first + count; ++i) {
      auto m = co_await read_msg(*s);
      EXPECT_TRUE(m && *m == message(i)) << "message " << i;
      if (!m) co_return;
    }
    if (finish) {
      EXPECT_FALSE(co_await read_msg(*s));
    }
  };
  co_await (writer() && reader());
}

class QuicEndpointTest : public ::testing::Test {
 protected:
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

  void TearDown() override {
    servers_.clear();
    rt_.reset();
  }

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

  QuicServer start_server(std::shared_ptr<DatagramSocket> socket, QuicServerConfig config) {
    auto s = QuicServer::create(rt_->executor(), std::move(socket), std::move(config));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    servers_.push_back(*s);
    return *s;
  }

  // Accepts connections and echoes every message of their stream.
  void serve_echo(QuicServer server) {
    auto ex = rt_->executor();
    asio::co_spawn(
        ex,
        [server, ex]() mutable -> awaitable<void> {
          for (;;) {
            auto conn = co_await server.accept();
            if (!conn) co_return;
            asio::co_spawn(
                ex,
                [conn]() -> awaitable<void> {
                  auto s = co_await conn->accept_bidi_stream();
                  if (!s) co_return;
                  while (auto m = co_await read_msg(*s)) co_await write_msg(*s, *m);
                  s->finish();
                },
                [](std::exception_ptr) {});
          }
        },
        [](std::exception_ptr) {});
  }

  awaitable<std::shared_ptr<QuicConnection>> connect(std::shared_ptr<DatagramSocket> socket,
                                                     SocketAddr server) {
    QuicClientSettings settings;
    settings.transport = transport();
    auto c = co_await QuicClient::connect(rt_->executor(), std::move(socket), server,
                                          cert_->cert_pem, settings);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    co_return c ? *c : nullptr;
  }

  static CertificateAndKey* cert_;
  std::unique_ptr<Runtime> rt_;
  std::vector<QuicServer> servers_;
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

}  // namespace
}  // namespace vorn_common

#include "server/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/net.hpp"
#include "common/quic_endpoint.hpp"
#include "common/quic_settings.hpp"
#include "server/auth_handler.hpp"
#include "server/auth_provider.hpp"
#include "server/ip_pool.hpp"
#include "server/multikey_udp_socket.hpp"
#include "server/ssh_server.hpp"
#include "server/ssh_session.hpp"
#include "server/vpn_handler.hpp"

namespace vorn_server {
namespace {

using vorn_common::fail;
using vorn_common::Packet;

constexpr vorn_common::log::Target kLog("vorn_server::server");
constexpr std::size_t kAuthChannelCapacity = 1024;

bool has_control_character(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

VornServer::VornServer(std::shared_ptr<const Config> cfg, vorn_common::TunParams tun_params,
                       std::shared_ptr<ClientRegistry> registry, vorn_common::SigningKey key)
    : cfg_(std::move(cfg)),
      registry_(std::move(registry)),
      temp_dh_map_(std::make_shared<TempDhMap>()),
      tun_manager_(std::move(tun_params)),
      signing_key_(std::move(key)) {}

Result<std::unique_ptr<VornServer>> VornServer::create(Config cfg) {
  uint32_t mask = 0, gateway = 0, self_ip = 0, net = 0;
  const std::pair<const std::string*, uint32_t*> fields[] = {
      {&cfg.network.mask, &mask},
      {&cfg.network.gateway, &gateway},
      {&cfg.network.self_ip, &self_ip},
      {&cfg.network.net, &net},
  };
  for (const auto& [text, out] : fields) {
    auto parsed = vorn_common::parse_ipv4(*text);
    if (!parsed) return fail("invalid IPv4 address syntax");
    *out = *parsed;
  }
  vorn_common::TunParams tun;
  tun.name = cfg.network.if_name;
  tun.address = self_ip;
  tun.netmask = mask;
  tun.gateway = gateway;
  tun.mtu = cfg.network.mtu;
  tun.network = net;
  auto registry =
      std::make_shared<ClientRegistry>(IpPool(net, mask, gateway, self_ip, cfg.network.mtu));

  auto key = vorn_common::SigningKey::from_base64(cfg.crypto.server_signing_key);
  if (!key) return fail(std::move(key).error());
  // The token travels as an HTTP header value: CR or LF in it would let the
  // configuration inject headers of its own.
  if (has_control_character(cfg.authentication.auth_server_token)) {
    return fail("authentication.auth_server_token must not contain control characters");
  }
  return std::unique_ptr<VornServer>(new VornServer(std::make_shared<const Config>(std::move(cfg)),
                                                    std::move(tun), std::move(registry),
                                                    std::move(*key)));
}

std::optional<vorn_common::SocketAddr> VornServer::udp_local_address() const {
  auto p = udp_local_.load();
  if (!p) return std::nullopt;
  return *p;
}

asio::awaitable<Result<std::shared_ptr<asio::ip::udp::socket>>> bind_udp(std::string host_port) {
  auto ex = co_await asio::this_coro::executor;
  auto parts = vorn_common::split_host_port(host_port);
  if (!parts) co_return fail("invalid socket address syntax");
  asio::ip::udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(
      parts->first, parts->second, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  std::error_code last;
  for (const auto& entry : results) {
    auto socket = std::make_shared<asio::ip::udp::socket>(ex);
    auto ep = entry.endpoint();
    socket->open(ep.protocol(), last);
    if (last) continue;
    socket->bind(ep, last);
    if (!last) co_return socket;
  }
  if (last) co_return fail(last.message());
  co_return fail("could not resolve to any address");
}

asio::awaitable<Status> VornServer::run(vorn_common::Runtime& rt) {
  co_return co_await run_with_tun(rt, nullptr);
}

asio::awaitable<Status> VornServer::run_with_tun(vorn_common::Runtime& rt,
                                                 std::shared_ptr<vorn_common::TunDevice> device) {
  auto ex = co_await asio::this_coro::executor;
  const Config& cfg = *cfg_;

  auto socket = co_await bind_udp(cfg.server.quic_bind_to);
  if (!socket) co_return fail(std::move(socket).error());
  std::error_code ec;
  udp_local_.store(std::make_shared<const vorn_common::SocketAddr>((*socket)->local_endpoint(ec)));

  auto quic_config = vorn_common::build_quic_server_config(cfg.quic_transport, cfg.crypto.quic_cert,
                                                           cfg.crypto.quic_key, cfg.network.mtu);
  if (!quic_config) co_return fail(std::move(quic_config).error());
  kLog.info("Unified UDP Listener Started On: {}", cfg.server.quic_bind_to);

  auto tun = device ? tun_manager_.run_with_device(std::move(device), ex) : tun_manager_.run(ex);
  if (!tun) co_return fail(std::move(tun).error());
  auto [tx_to_tun, rx_from_tun] = std::move(*tun);

  auto [auth_tx, auth_rx] = vorn_common::make_channel<AuthDatagram>(kAuthChannelCapacity);
  auto mux =
      std::make_shared<MultiKeyVornUdpSocket>(*socket, registry_, std::move(auth_tx), cfg.stealth);
  auto endpoint = vorn_common::QuicServer::create(ex, mux, std::move(*quic_config));
  if (!endpoint) co_return fail(std::move(endpoint).error());

  vorn_common::Supervisor supervisor(ex);

  auto quic_task = [handler = ServerVpnHandler(*endpoint, registry_, cfg_), tun_tx = tx_to_tun,
                    rx = std::move(rx_from_tun)]() mutable -> asio::awaitable<void> {
    auto result = co_await handler.run(std::move(tun_tx), std::move(rx));
    if (!result) kLog.error("VPN Handler critical error: {}", result.error().message());
  };
  supervisor.spawn("QUIC", std::move(quic_task));

  auto provider =
      AuthProvider::create(cfg.authentication.allowed_clients, cfg.authentication.auth_servers,
                           cfg.authentication.auth_server_token, rt.blocking());
  if (!provider) co_return fail(std::move(provider).error());
  ServerAuthHandler auth_handler(*socket, registry_, temp_dh_map_, *provider, signing_key_,
                                 cfg.crypto.quic_cert, cfg.stealth.padding_step);
  auth_handler.set_unused_session_lifetime(unused_session_lifetime_);

  auto auth_task = [handler = auth_handler,
                    rx = std::move(auth_rx)]() mutable -> asio::awaitable<void> {
    co_await handler.run(std::move(rx));
  };
  supervisor.spawn("authentication", std::move(auth_task));

  auto cleanup_task = [map = temp_dh_map_]() -> asio::awaitable<void> {
    co_await clear_expired_dh_sessions(map);
  };
  supervisor.spawn("clean-up", std::move(cleanup_task));

  auto ssh_task = [cfg = cfg_, registry = registry_, tun_tx = tx_to_tun,
                   handler = auth_handler]() -> asio::awaitable<void> {
    auto starter = make_ssh_session_starter(cfg, registry, tun_tx, handler);
    auto result = co_await run_ssh_server(cfg->server, std::move(starter));
    if (!result) kLog.error("SSH Server failed: {}", result.error().message());
  };
  supervisor.spawn("SSH", std::move(ssh_task));

  co_return co_await supervisor.wait();
}

}  // namespace vorn_server

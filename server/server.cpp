#include "server/server.hpp"

#include "common/net.hpp"

namespace vorn_server {

VornServer::VornServer(std::shared_ptr<const Config> cfg, Addresses addrs,
                       vorn_common::SigningKey key)
    : cfg_(std::move(cfg)), addrs_(addrs), signing_key_(std::move(key)) {}

Result<std::unique_ptr<VornServer>> VornServer::create(Config cfg) {
  Addresses addrs;
  const std::pair<const std::string*, uint32_t*> fields[] = {
      {&cfg.network.mask, &addrs.mask},
      {&cfg.network.gateway, &addrs.gateway},
      {&cfg.network.self_ip, &addrs.self_ip},
      {&cfg.network.net, &addrs.net},
  };
  for (const auto& [text, out] : fields) {
    auto parsed = vorn_common::parse_ipv4(*text);
    if (!parsed) return vorn_common::fail("invalid IPv4 address syntax");
    *out = *parsed;
  }
  auto key = vorn_common::SigningKey::from_base64(cfg.crypto.server_signing_key);
  if (!key) return vorn_common::fail(std::move(key).error());
  return std::unique_ptr<VornServer>(
      new VornServer(std::make_shared<const Config>(std::move(cfg)), addrs, std::move(*key)));
}

asio::awaitable<Status> VornServer::run(vorn_common::Runtime&) {
  co_return vorn_common::fail(
      "the server cannot run yet: the UDP listener and TUN device are not built");
}

}  // namespace vorn_server

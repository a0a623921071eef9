// VornServer: the long-lived state built from the configuration, and the
// start-up and supervision of the server's tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/atun.hpp"
#include "common/keys.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "server/auth_handler.hpp"
#include "server/client_registry.hpp"
#include "server/config.hpp"
#include "server/dh_sessions.hpp"

namespace vorn_server {

using vorn_common::Status;

class VornServer {
 public:
  // Pure construction: parses the network addresses and the signing key,
  // opens no socket and creates no device.
  static Result<std::unique_ptr<VornServer>> create(Config cfg);

  // Binds the UDP port, creates the TUN device, starts the QUIC handler, the
  // handshake handler, the clean-up of pending key exchanges and the SSH
  // service, and returns only when one of them crashes (or a start-up step
  // fails).
  asio::awaitable<Status> run(vorn_common::Runtime& rt);

  // The same over a TUN device made elsewhere (an in-memory one in tests).
  asio::awaitable<Status> run_with_tun(vorn_common::Runtime& rt,
                                       std::shared_ptr<vorn_common::TunDevice> device);

  const Config& config() const { return *cfg_; }
  const vorn_common::SigningKey& signing_key() const { return signing_key_; }
  const std::shared_ptr<ClientRegistry>& registry() const { return registry_; }
  const std::shared_ptr<TempDhMap>& temp_dh_map() const { return temp_dh_map_; }

  // Where the UDP port ended up bound, once run has bound it.
  std::optional<vorn_common::SocketAddr> udp_local_address() const;

  // Tests shorten the wait before a session without a connection is
  // released; call before run.
  void set_unused_session_lifetime(std::chrono::milliseconds d) { unused_session_lifetime_ = d; }

 private:
  VornServer(std::shared_ptr<const Config> cfg, vorn_common::TunParams tun_params,
             std::shared_ptr<ClientRegistry> registry, vorn_common::SigningKey key);

  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<ClientRegistry> registry_;
  std::shared_ptr<TempDhMap> temp_dh_map_;
  vorn_common::TunManager tun_manager_;
  vorn_common::SigningKey signing_key_;
  std::atomic<std::shared_ptr<const vorn_common::SocketAddr>> udp_local_;
  std::chrono::milliseconds unused_session_lifetime_ = kUnusedSessionLifetime;
};

// Resolves "host:port" and binds a UDP socket to the first address that takes
// it ("could not resolve to any address" when nothing resolves).
asio::awaitable<Result<std::shared_ptr<asio::ip::udp::socket>>> bind_udp(std::string host_port);

}  // namespace vorn_server

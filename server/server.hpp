// VornServer: the long-lived state built from the configuration, and the
// start-up and supervision of the server's tasks.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/keys.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "server/config.hpp"

namespace vorn_server {

using vorn_common::Status;

class VornServer {
 public:
  // Pure construction: parses the network addresses and the signing key,
  // opens no socket and creates no device.
  static Result<std::unique_ptr<VornServer>> create(Config cfg);

  // Runs the server until one of its supervised tasks crashes.
  asio::awaitable<Status> run(vorn_common::Runtime& rt);

  const Config& config() const { return *cfg_; }
  const vorn_common::SigningKey& signing_key() const { return signing_key_; }

  struct Addresses {
    uint32_t mask = 0;
    uint32_t gateway = 0;
    uint32_t self_ip = 0;
    uint32_t net = 0;
  };
  const Addresses& addresses() const { return addrs_; }

 private:
  VornServer(std::shared_ptr<const Config> cfg, Addresses addrs, vorn_common::SigningKey key);

  std::shared_ptr<const Config> cfg_;
  Addresses addrs_;
  vorn_common::SigningKey signing_key_;
};

}  // namespace vorn_server

// vorn-client: the handshake with the server over UDP or an SSH channel, the
// local TUN device configured from the server's answer, and the relay of IP
// packets between the two.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "client/config.hpp"
#include "common/atun.hpp"
#include "common/channel.hpp"
#include "common/runtime.hpp"

namespace vorn_client {

// Ends the client's session from elsewhere (a signal handler, a test).
using StopSender = vorn_common::Sender<int>;
using StopReceiver = vorn_common::Receiver<int>;

struct ClientOptions {
  ClientConfig config;
  // Overrides the device the client would create (tests use a MemoryTun).
  std::shared_ptr<vorn_common::TunDevice> tun_device;
};

// Connects, brings up the tunnel and relays until the session ends or `stop`
// fires. Fails with a clear message when the server cannot be reached
// ("no answer from server"), the handshake fails, or the device cannot be
// created.
asio::awaitable<vorn_common::Status> run_client(ClientOptions options, StopReceiver stop);

}  // namespace vorn_client

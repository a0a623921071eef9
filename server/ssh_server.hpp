// The SSH-2 transport: a small SSH server that lets anybody in with the "none"
// method, greets a shell request, and runs a session on every session channel
// with the channel as its byte stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/net.hpp"
#include "common/result.hpp"
#include "common/ssh_channel_adapter.hpp"
#include "server/config.hpp"

namespace vorn_server {

// Runs what travels inside one session channel. Called on the connection's
// behalf once per session channel; its task is neither awaited nor tracked.
// An error it returns is logged. The function object is kept alive until the
// task has finished, so a capturing lambda coroutine is safe here.
using SshSessionStarter = std::function<asio::awaitable<vorn_common::Status>(
    vorn_common::SshChannelAdapter stream, vorn_common::SocketAddr peer)>;

// Behaviour of the SSH service. The defaults are the production values;
// tests shorten the waits.
//
// Fixed by libssh and so not settings: each channel opens with a 32,000-byte
// window and a 35,000-byte maximum packet, and the window is topped up to
// 1,280,000 bytes whenever it falls below half of that; the identification
// line is libssh's own; a failure reply lists publickey, keyboard-interactive,
// password and hostbased in that order.
struct SshServerSettings {
  // Delay before a rejected password, public-key or keyboard-interactive
  // attempt is answered.
  std::chrono::milliseconds auth_reject_delay{1000};
  // Rejected attempts after which the connection is closed.
  int max_auth_attempts = 10;
  // A connection without input for this long is closed (this also bounds the
  // wait for the client's identification line).
  std::chrono::milliseconds inactivity_timeout{600'000};
  uint64_t rekey_bytes = uint64_t{1} << 30;
  uint32_t rekey_seconds = 3600;
  // Told where the listener is bound, once it is; for callers that bind port 0.
  std::function<void(const asio::ip::tcp::endpoint&)> on_listening;
};

inline constexpr std::string_view kSshGreeting = "Welcome to Simple SSH Server.\r\n";

// Loads the host key, logs "SSH Started On: {}", listens on
// `server.ssh_bind_to` and serves connections for ever. Returns only with an
// error: the host key cannot be loaded, the address does not resolve or bind,
// or accepting fails. Established connections outlive it.
asio::awaitable<vorn_common::Status> run_ssh_server(ServerCoreConfig server,
                                                    SshSessionStarter start_session,
                                                    SshServerSettings settings = {});

}  // namespace vorn_server

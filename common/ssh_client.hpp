// The client side of the SSH transport: one SSH connection carrying one
// session channel, exposed as the same byte stream the server hands to its
// sessions.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/ssh_channel_adapter.hpp"

namespace vorn_common {

struct SshClientOptions {
  std::string host;
  std::string port = "22";
  std::string user = "vorn";
  // Host key fingerprint as OpenSSH prints it ("SHA256:" and unpadded
  // base64). Empty accepts any host key: the VPN handshake authenticates the
  // server by its own signing key, so checking here is optional.
  std::string expected_host_key;
  // The connection is closed after this long without input from the server.
  std::chrono::milliseconds inactivity_timeout{600'000};
};

struct SshClientStream {
  // The session channel. Once it (both halves, if split) is dropped, the
  // data written so far is sent and the connection is closed. Reads end
  // when the server closes the channel or the connection ends.
  SshChannelAdapter stream;
  std::string host_key_fingerprint;
};

// Connects over TCP, completes the key exchange, authenticates with "none"
// and opens a session channel. The connection runs on the calling
// coroutine's executor without blocking it.
asio::awaitable<Result<SshClientStream>> ssh_client_connect(SshClientOptions options);

}  // namespace vorn_common

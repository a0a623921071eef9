/*
 * Opens an SSH client connection and turns its one session channel into a byte stream.
 * ssh_client_connect makes the TCP connection itself, hands the non-blocking socket to a new
 * libssh session and starts an SshClientConnection. That connection's establish() walks through
 * connect, host-key check, "none" authentication and channel open, resuming where it left off
 * after each SSH_AGAIN. The result travels back through a one-slot channel to the waiting
 * coroutine, and report() lets only the first outcome through. After success, each incoming data
 * message is queued to the adapter's reader, and peer EOF stops further queuing.
 */
#include "common/ssh_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <libssh/libssh.h>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/ssh_connection.hpp"

namespace vorn_common {

namespace {

constexpr log::Target kLog("vorn_common::ssh_client");

using Outcome = Result<SshClientStream>;

// Returns the SHA256 fingerprint text, or nullopt if any libssh step fails; the key, hash and
// string are freed on every path.
std::optional<std::string> host_key_fingerprint(ssh_session session) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) return std::nullopt;
  unsigned char* hash = nullptr;
  std::size_t len = 0;
  int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(key);
  if (rc != SSH_OK) return std::nullopt;
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

class SshClientConnection final : public SshConnection {
 public:
  SshClientConnection(asio::any_io_executor ex, ssh_session session, int fd,
                      const SshClientOptions& opts, Sender<Outcome> done)
      : SshConnection(ex, session, fd, opts.inactivity_timeout),
        fd_(fd),
        expected_host_key_(opts.expected_host_key),
        done_(std::move(done)) {}

 private:
  enum class Step { Connect, Authenticate, Open };

  // step_ records the stage reached, so a call after Progress::Again resumes at the stage that
  // would have blocked instead of restarting.
  Progress establish() override {
    if (step_ == Step::Connect) {
      connect_called_ = true;
      int rc = ssh_connect(session());
      if (rc == SSH_AGAIN) return Progress::Again;
      if (rc != SSH_OK)
        return failed(std::string("SSH connection failed: ") + ssh_get_error(session()));
      auto fp = host_key_fingerprint(session());
      if (!fp) return failed("could not read the SSH host key");
      kLog.info("SSH host key fingerprint: {}", *fp);
      // An empty expectation accepts any key; otherwise the match must be exact, for example
      // "SHA256:abc" against "SHA256:abd" fails.
      if (!expected_host_key_.empty() && *fp != expected_host_key_) {
        return failed("SSH host key mismatch: expected " + expected_host_key_ + ", got " + *fp);
      }
      fingerprint_ = std::move(*fp);
      step_ = Step::Authenticate;
    }
    if (step_ == Step::Authenticate) {
      int rc = ssh_userauth_none(session(), nullptr);
      if (rc == SSH_AUTH_AGAIN) return Progress::Again;
      if (rc != SSH_AUTH_SUCCESS)
        return failed("the SSH server refused the \"none\" authentication");
      step_ = Step::Open;
    }
    // channel_ survives an Again return, so the same channel is retried rather than a new one made
    // on each call.
    if (channel_ == nullptr) channel_ = ssh_channel_new(session());
    if (channel_ == nullptr) return failed("could not create an SSH channel");
    int rc = ssh_channel_open_session(channel_);
    if (rc == SSH_AGAIN) return Progress::Again;
    if (rc != SSH_OK) {
      return failed(std::string("could not open an SSH session channel: ") +
                    ssh_get_error(session()));
    }
    SshChannelId id = adopt_channel(channel_);
    // The data queue exists before the stream is reported, so on_data always has somewhere to put
    // input.
    auto [tx, rx] = make_channel<Bytes>(kUnbounded);
    data_tx_ = std::move(tx);
    SshClientStream result{SshChannelAdapter(executor(), id, make_handle(), std::move(rx)),
                           std::move(fingerprint_)};
    // From here on the stream's handles alone keep the connection.
    release_own_handle();
    report(Outcome(std::move(result)));
    return Progress::Done;
  }

  // Each SSH data message becomes its own vector, matching the adapter's one-vector-per-read rule;
  // a failed send is ignored.
  void on_data(SshChannelId, ByteView data) override {
    (void)data_tx_.try_send(Bytes(data.begin(), data.end()));
  }

  void on_peer_eof(SshChannelId) override { data_tx_ = Sender<Bytes>(); }

  void on_handles_gone() override { end(); }

  // After a reported success this failure is discarded by report(), since done_ has already been
  // emptied.
  void on_end() override {
    // libssh takes the socket over only in ssh_connect.
    if (!connect_called_) ::close(fd_);
    data_tx_ = Sender<Bytes>();
    report(fail("the SSH connection closed"));
  }

  Progress failed(std::string message) {
    report(fail(std::move(message)));
    return Progress::Failed;
  }

  // Only the first outcome counts.
  void report(Outcome outcome) {
    // An empty done_ means an outcome was already sent.
    if (!done_) return;
    (void)done_.try_send(std::move(outcome));
    done_ = Sender<Outcome>();
  }

  int fd_;
  bool connect_called_ = false;
  std::string expected_host_key_;
  Sender<Outcome> done_;
  Step step_ = Step::Connect;
  std::string fingerprint_;
  // Freed with the session if never adopted.
  ssh_channel channel_ = nullptr;
  Sender<Bytes> data_tx_;
};

}  // namespace

asio::awaitable<Result<SshClientStream>> ssh_client_connect(SshClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(options.host, options.port, kAsTuple);
  if (rec) co_return fail(Error("could not resolve " + options.host, Error(rec.message())));
  asio::ip::tcp::socket sock(ex);
  auto [cec, endpoint] = co_await asio::async_connect(sock, results, kAsTuple);
  (void)endpoint;
  if (cec) co_return fail(Error("could not connect to " + options.host, Error(cec.message())));

  asio::error_code ec;
  // Releasing keeps the asio socket from closing the descriptor; each failure path below must
  // close it until libssh takes it over.
  int fd = sock.release(ec);
  if (ec) co_return fail(ec.message());
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    co_return fail("could not make the socket non-blocking");
  }
  ssh_session session = ssh_new();
  if (session == nullptr) {
    ::close(fd);
    co_return fail("could not create an SSH session");
  }
  // Turning off config processing keeps libssh from applying settings from local SSH config files.
  bool process_config = false;
  socket_t sock_fd = fd;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(session, SSH_OPTIONS_HOST, options.host.c_str());
  ssh_options_set(session, SSH_OPTIONS_USER, options.user.c_str());
  // libssh owns the socket from here and closes it with the session.
  ssh_options_set(session, SSH_OPTIONS_FD, &sock_fd);

  // One slot is enough because report() sends at most once, so its try_send never finds the queue
  // full.
  auto [tx, rx] = make_channel<Outcome>(1);
  std::make_shared<SshClientConnection>(ex, session, fd, options, std::move(tx))->start();
  auto outcome = co_await rx.async_receive();
  // No value means the connection ended without reporting anything.
  if (!outcome) co_return fail("the SSH connection closed");
  co_return std::move(*outcome);
}

}  // namespace vorn_common

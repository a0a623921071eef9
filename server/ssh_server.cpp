#include "server/ssh_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <string>
#include <utility>

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/channel.hpp"
#include "common/log.hpp"
#include "common/ssh_connection.hpp"
#include "server/ssh_host_key.hpp"

namespace vorn_server {

namespace {

using asio::ip::tcp;
using vorn_common::Bytes;
using vorn_common::ByteView;
using vorn_common::Error;
using vorn_common::fail;
using vorn_common::Result;
using vorn_common::Sender;
using vorn_common::SocketAddr;
using vorn_common::SshChannelAdapter;
using vorn_common::SshChannelId;
using vorn_common::Status;

constexpr vorn_common::log::Target kLog("vorn_server::ssh_server");
constexpr int kListenBacklog = 1024;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct SshBindDeleter {
  void operator()(ssh_bind_struct* b) const { ssh_bind_free(b); }
};
using SshBindPtr = std::unique_ptr<ssh_bind_struct, SshBindDeleter>;

// libssh marks this accessor deprecated without offering another way to tell
// a public-key query from a signed attempt in the message API.
bool is_publickey_query(ssh_message m) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return ssh_message_auth_publickey_state(m) == SSH_PUBLICKEY_STATE_NONE;
#pragma GCC diagnostic pop
}

void run_session(const std::shared_ptr<const SshSessionStarter>& start, SshChannelAdapter stream,
                 SocketAddr peer, const asio::any_io_executor& ex) {
  asio::co_spawn(
      ex,
      [start, stream = std::move(stream), peer]() mutable -> asio::awaitable<void> {
        auto task = (*start)(std::move(stream), peer);
        Status st = co_await std::move(task);
        if (!st) kLog.error("SSH Session disconnected abruptly: {}", st.error().message());
      },
      [](const std::exception_ptr& e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& err) {
          kLog.error("SSH Session disconnected abruptly: {}", err.what());
        } catch (...) {
          kLog.error("SSH Session disconnected abruptly: {}", "unknown exception");
        }
      });
}

// One TCP connection. Callbacks and timers all run on the connection's strand,
// so its state needs no lock.
class VornSshHandler final : public vorn_common::SshConnection {
 public:
  VornSshHandler(asio::any_io_executor ex, ssh_session session, int fd, SocketAddr peer,
                 std::shared_ptr<const SshSessionStarter> start,
                 std::shared_ptr<const SshServerSettings> settings)
      : SshConnection(ex, session, fd, settings->inactivity_timeout),
        remote_addr_(peer),
        start_(std::move(start)),
        settings_(std::move(settings)),
        auth_timer_(ex) {
    uint64_t rekey_bytes = settings_->rekey_bytes;
    uint32_t rekey_seconds = settings_->rekey_seconds;
    ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
    // What a failure reply lists; "none" is accepted, so it never needs to be.
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_PASSWORD |
                                      SSH_AUTH_METHOD_HOSTBASED | SSH_AUTH_METHOD_INTERACTIVE);
  }

  ~VornSshHandler() override { free_auth_queue(); }

 private:
  Progress establish() override {
    switch (ssh_handle_key_exchange(session())) {
      case SSH_OK:
        return Progress::Done;
      case SSH_AGAIN:
        return Progress::Again;
      default:
        return Progress::Failed;
    }
  }

  void after_poll() override {
    // Without server callbacks libssh queues every request as a message, which
    // is what lets a rejection wait on a timer instead of a worker.
    while (!ended()) {
      ssh_message m = ssh_message_get(session());
      if (m == nullptr) break;
      handle(m);
    }
  }

  void on_data(SshChannelId, ByteView data) override {
    // Whatever channel it came on, data belongs to the newest session. A
    // closed queue (its session is over) drops it.
    if (session_tx_) (void)session_tx_.try_send(Bytes(data.begin(), data.end()));
  }

  void on_end() override {
    session_tx_ = Sender<Bytes>();
    auth_timer_.cancel();
    free_auth_queue();
  }

  void free_auth_queue() {
    for (ssh_message m : auth_queue_) ssh_message_free(m);
    auth_queue_.clear();
  }

  void handle(ssh_message m) {
    int type = ssh_message_type(m);
    int subtype = ssh_message_subtype(m);
    if (type == SSH_REQUEST_AUTH) {
      // Replies must keep the order of the requests, so every attempt queues
      // behind one that is waiting out its delay.
      auth_queue_.push_back(m);
      return pump_auth();
    }
    if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
      open_session(m);
    } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SHELL) {
      shell(m);
    } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_PTY) {
      // Refusing makes `ssh -tt` give up before it asks for the shell.
      ssh_message_channel_request_reply_success(m);
    } else {
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
  }

  void pump_auth() {
    while (!auth_queue_.empty() && !auth_delaying_) {
      ssh_message m = auth_queue_.front();
      int method = ssh_message_subtype(m);
      if (method == SSH_AUTH_METHOD_NONE) {
        ssh_message_auth_reply_success(m, 0);
      } else if (method == SSH_AUTH_METHOD_PUBLICKEY && is_publickey_query(m)) {
        ssh_message_auth_reply_pk_ok_simple(m);
      } else {
        auth_delaying_ = true;
        auth_timer_.expires_after(settings_->auth_reject_delay);
        auth_timer_.async_wait(asio::bind_executor(
            strand(), [self = self_ptr()](const asio::error_code& ec) { self->reject(ec); }));
        return;
      }
      auth_queue_.pop_front();
      ssh_message_free(m);
    }
  }

  void reject(const asio::error_code& ec) {
    auth_delaying_ = false;
    if (ec || ended() || auth_queue_.empty()) return;
    ssh_message m = auth_queue_.front();
    auth_queue_.pop_front();
    ssh_message_reply_default(m);
    ssh_message_free(m);
    if (++rejected_ >= settings_->max_auth_attempts) return end();
    pump_auth();
    wake();
  }

  void open_session(ssh_message m) {
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(m);
    if (ch == nullptr) return;
    SshChannelId id = adopt_channel(ch);
    auto [tx, rx] = vorn_common::make_channel<Bytes>(vorn_common::kUnbounded);
    // Replacing the sender closes the previous session's queue: that session
    // reads end of stream.
    session_tx_ = std::move(tx);
    run_session(start_, SshChannelAdapter(executor(), id, make_handle(), std::move(rx)),
                remote_addr_, executor());
  }

  void shell(ssh_message m) {
    auto id = channel_id(ssh_message_channel_request_channel(m));
    if (!id) {
      ssh_message_reply_default(m);
      return;
    }
    ssh_message_channel_request_reply_success(m);
    queue_write(*id, Bytes(kSshGreeting.begin(), kSshGreeting.end()));
    close_after_flush(*id);
  }

  std::shared_ptr<VornSshHandler> self_ptr() {
    return std::static_pointer_cast<VornSshHandler>(shared_from_this());
  }

  SocketAddr remote_addr_;
  std::shared_ptr<const SshSessionStarter> start_;
  std::shared_ptr<const SshServerSettings> settings_;
  Sender<Bytes> session_tx_;
  asio::steady_timer auth_timer_;
  std::deque<ssh_message> auth_queue_;
  bool auth_delaying_ = false;
  int rejected_ = 0;
};

asio::awaitable<Result<tcp::acceptor>> listen(asio::any_io_executor ex, const std::string& text) {
  auto hp = vorn_common::split_host_port(text);
  if (!hp) co_return fail("invalid socket address: " + text);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second,
                                                        tcp::resolver::numeric_service, kAsTuple);
  if (rec || results.empty()) co_return fail("could not resolve to any address");
  asio::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    asio::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (!ec) co_return std::move(acceptor);
    last = ec;
  }
  co_return fail(last.message());
}

void serve(const asio::any_io_executor& ex, ssh_bind bind, tcp::socket sock,
           const std::shared_ptr<const SshSessionStarter>& start,
           const std::shared_ptr<const SshServerSettings>& settings) {
  asio::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;
  SocketAddr peer(remote.address(), remote.port());
  int fd = sock.release(ec);
  if (ec) return;
  // libssh only reads after readiness, but its writes must never block a
  // worker.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    return;
  }
  ssh_session session = ssh_new();
  if (session == nullptr) {
    ::close(fd);
    return;
  }
  if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) {
    if (ssh_get_fd(session) != fd) ::close(fd);
    ssh_free(session);
    return;
  }
  std::make_shared<VornSshHandler>(ex, session, fd, peer, start, settings)->start();
}

}  // namespace

asio::awaitable<Status> run_ssh_server(ServerCoreConfig server, SshSessionStarter start_session,
                                       SshServerSettings settings) {
  auto key = load_ssh_host_key(server.ssh_host_key);
  if (!key) co_return fail(std::move(key).error());
  SshBindPtr bind(ssh_bind_new());
  if (!bind) co_return fail("could not create the SSH listener");
  bool process_config = false;
  ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
  if (ssh_bind_options_set(bind.get(), SSH_BIND_OPTIONS_IMPORT_KEY, key->get()) != SSH_OK) {
    co_return fail(std::string("could not install the SSH host key: ") + ssh_get_error(bind.get()));
  }
  // The bind owns the key now.
  (void)key->release();

  kLog.info("SSH Started On: {}", server.ssh_bind_to);
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = co_await listen(ex, server.ssh_bind_to);
  if (!acceptor) co_return fail(std::move(acceptor).error());
  if (settings.on_listening) settings.on_listening(acceptor->local_endpoint());

  auto shared_settings = std::make_shared<const SshServerSettings>(std::move(settings));
  auto start = std::make_shared<const SshSessionStarter>(std::move(start_session));
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kAsTuple);
    if (ec) co_return fail(ec.message());
    serve(ex, bind.get(), std::move(sock), start, shared_settings);
  }
}

}  // namespace vorn_server

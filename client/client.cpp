/*
 * Connects the client to its server and relays packets between a local TUN device and that server
 * until a stop or a failure. run_client decodes the keys, builds one ClientHandshake and a
 * StopSignal fed by the caller's stop channel, then runs the UDP or the SSH path. In Auto mode, a
 * UDP attempt that got no answer is followed by SSH. The UDP path does the key exchange over raw
 * datagrams, then opens a QUIC connection whose datagrams go through the session cipher, and
 * carries framed TUN packets on one bidirectional stream. The SSH path does the same exchange in
 * frames on an SSH stream and wraps each packet with the session cipher itself; both paths turn
 * the first Ended event into the returned Status.
 */
#include "client/client.hpp"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/handshake.hpp"
#include "client/session_socket.hpp"
#include "common/encryption.hpp"
#include "common/jitter.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/padding_utils.hpp"
#include "common/quic_endpoint.hpp"
#include "common/shared_stream.hpp"
#include "common/ssh_client.hpp"
#include "common/stream_framing.hpp"
#include "common/transport.hpp"

namespace vorn_client {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;
using vorn_common::Error;
using vorn_common::fail;
using vorn_common::Packet;
using vorn_common::SocketAddr;
using vorn_common::Status;

constexpr vorn_common::log::Target kLog("vorn_client");
// run_client compares against this text to choose the SSH fallback, so it must stay distinct from
// every other error message.
constexpr const char* kNoAnswer = "no answer from server";
// Not an error: how a stop before the tunnel is up travels back to run_client.
constexpr const char* kStopped = "stopped before the tunnel was up";
// Used both as the UDP retry count and as the multiplier for the SSH handshake deadline.
constexpr int kHandshakeAttempts = 3;
// Size of the receive buffer for handshake replies.
constexpr std::size_t kMaxDatagram = 2048;
// 8 MiB, used for the QUIC connection receive window, the stream receive window and the send
// window.
constexpr uint64_t kLargeWindow = 8 * 1024 * 1024;

// A stop request reaches whichever phase is waiting when it comes: the
// handshake or the relay.
class StopSignal {
 public:
  // Only the first call runs the callbacks. They are moved out under the lock and run after it is
  // released, so a callback may call on_stop itself without deadlocking.
  void fire() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      fns.swap(fns_);
    }
    for (auto& fn : fns) fn();
  }
  // Runs `fn` when the stop comes, or now if it has come.
  void on_stop(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        fns_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  std::mutex mu_;
  bool fired_ = false;
  // Callbacks are never removed, so each one lives as long as the signal.
  std::vector<std::function<void()>> fns_;
};

// Runs `task` (an awaitable<Result<T>> factory) in a task of its own and
// returns its result, or kNoAnswer once `limit` has passed, or kStopped on a
// stop, whichever comes first. Waits on channels and SSH streams cannot be
// cancelled, so a task that loses runs on until its own input ends: it must
// own everything it touches.
template <class T, class Task>
asio::awaitable<Result<T>> first_of(Task task, std::optional<std::chrono::milliseconds> limit,
                                    StopSignal& stop) {
  auto ex = co_await asio::this_coro::executor;
  // Capacity 3 gives one slot each to the task's result, the timer and the stop. The task sends
  // either its result or a crash message, never both, so no try_send finds the channel full.
  auto channel = vorn_common::make_channel<Result<T>>(3);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto run = [task = std::move(task), tx]() mutable -> asio::awaitable<void> {
    tx.try_send(co_await task());
  };
  // On normal completion the result was already sent by run; only an exception adds a message
  // here.
  auto crashed = [tx](std::exception_ptr e) mutable {
    if (e) tx.try_send(Result<T>(fail("the connection task failed")));
  };
  asio::co_spawn(ex, std::move(run), std::move(crashed));
  // The timer is destroyed on return, which cancels a pending wait; that handler then sees an
  // error and sends nothing.
  asio::steady_timer timer(ex);
  if (limit) {
    timer.expires_after(*limit);
    timer.async_wait([tx](std::error_code ec) mutable {
      if (!ec) tx.try_send(Result<T>(fail(kNoAnswer)));
    });
  }
  // If the stop has already fired, this sends at once, and the first message received may be the
  // stop.
  stop.on_stop([tx]() mutable { tx.try_send(Result<T>(fail(kStopped))); });
  // Only the first message is taken; any later ones are never read.
  auto first = co_await rx.async_receive();
  // A failed receive is reported as a stop.
  if (!first) co_return fail(kStopped);
  co_return std::move(*first);
}

// Resolves host:port and returns the first address found, of whatever family.
asio::awaitable<Result<SocketAddr>> resolve_udp(const std::string& host_port) {
  auto parts = vorn_common::split_host_port(host_port);
  if (!parts) co_return fail("invalid server address \"" + host_port + "\"");
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] =
      co_await resolver.async_resolve(parts->first, parts->second, as_tuple(asio::use_awaitable));
  if (ec) co_return fail("cannot resolve " + host_port + ": " + ec.message());
  if (results.empty()) co_return fail("could not resolve to any address");
  co_return results.begin()->endpoint();
}

// Sends `request` and waits up to `timeout` for a datagram from the server.
asio::awaitable<std::optional<Packet>> exchange(asio::ip::udp::socket& socket,
                                                const SocketAddr& server, const Packet& request,
                                                std::chrono::milliseconds timeout) {
  std::error_code ec;
  // Sent synchronously; a send error counts the same as no answer.
  socket.send_to(asio::buffer(request.data(), request.size()), server, 0, ec);
  if (ec) co_return std::nullopt;
  // One deadline covers the whole call, so stray datagrams do not extend the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  std::array<uint8_t, kMaxDatagram> buf;
  for (;;) {
    SocketAddr from;
    auto result = co_await (
        socket.async_receive_from(asio::buffer(buf), from, as_tuple(asio::use_awaitable)) ||
        timer.async_wait(as_tuple(asio::use_awaitable)));
    // Index 1 means the timer fired before any datagram came.
    if (result.index() == 1) co_return std::nullopt;
    auto [rec, n] = std::get<0>(result);
    // Receive errors and datagrams from any other address are skipped while time remains.
    if (rec || from != server) continue;
    // Copied out because buf lives in this coroutine's frame.
    co_return Packet::copy(vorn_common::ByteView(buf.data(), n));
  }
}

asio::awaitable<Result<ClientSession>> udp_handshake(asio::ip::udp::socket& socket,
                                                     const SocketAddr& server,
                                                     ClientHandshake& handshake,
                                                     std::chrono::milliseconds timeout) {
  // Each attempt starts a fresh handshake, and a reply lost at either step costs one attempt. With
  // a 2000 ms timeout, the three attempts wait at most 3 × 2 × 2000 ms = 12 s in total.
  for (int attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
    auto hello = handshake.start();
    if (!hello) co_return fail(std::move(hello).error());
    auto reply = co_await exchange(socket, server, *hello, timeout);
    if (!reply) continue;
    auto auth = handshake.on_server_exchange(reply->span());
    // A reply that arrives but does not verify ends the handshake at once instead of retrying.
    if (!auth) co_return fail(Error("key exchange failed", std::move(auth).error()));
    // The server forgets the key exchange once it has seen the request, so a
    // lost answer means starting over.
    reply = co_await exchange(socket, server, *auth, timeout);
    if (!reply) continue;
    auto session = handshake.on_auth_response(reply->span());
    if (!session) co_return fail(Error("authentication failed", std::move(session).error()));
    co_return session;
  }
  co_return fail(kNoAnswer);
}

template <class Stream>
asio::awaitable<Status> write_frame(Stream& stream, const Packet& payload) {
  // Framing errors come back as a failed Status before anything is written.
  auto frame = vorn_common::frame_packet(payload.span());
  if (!frame) co_return fail(std::move(frame).error());
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame->data(), frame->size()),
                                            as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

template <class Stream>
asio::awaitable<Result<Packet>> read_frame(Stream& stream) {
  // read_next_packet yields an error, an empty value at the end of the channel, or a packet.
  auto frame = co_await vorn_common::read_next_packet(stream);
  if (!frame) co_return fail(std::move(frame).error());
  if (!*frame) co_return fail("the server closed the channel");
  co_return std::move(**frame);
}

template <class Stream>
asio::awaitable<Result<ClientSession>> framed_handshake(Stream& stream,
                                                        ClientHandshake& handshake) {
  // Makes the same two round trips as udp_handshake, but a stream gets no retry: any failure ends
  // it.
  auto hello = handshake.start();
  if (!hello) co_return fail(std::move(hello).error());
  VORN_CO_TRY(co_await write_frame(stream, *hello));
  auto reply = co_await read_frame(stream);
  if (!reply) co_return fail(Error("key exchange failed", std::move(reply).error()));
  auto auth = handshake.on_server_exchange(reply->span());
  if (!auth) co_return fail(Error("key exchange failed", std::move(auth).error()));
  VORN_CO_TRY(co_await write_frame(stream, *auth));
  reply = co_await read_frame(stream);
  if (!reply) co_return fail(Error("authentication failed", std::move(reply).error()));
  auto session = handshake.on_auth_response(reply->span());
  if (!session) co_return fail(Error("authentication failed", std::move(session).error()));
  co_return session;
}

Result<vorn_common::TunChannels> start_tun(const ClientOptions& opts,
                                           vorn_common::TunManager& manager,
                                           const asio::any_io_executor& ex) {
  // A tun_device given in the options takes precedence over manager.run.
  if (opts.tun_device) return manager.run_with_device(opts.tun_device, ex);
  return manager.run(ex);
}

Result<vorn_common::TunParams> tun_params(const ClientConfig& cfg, const ClientSession& s) {
  const auto& r = s.response;
  auto ip = vorn_common::parse_ipv4(r.ip);
  auto mask = vorn_common::parse_ipv4(r.netmask);
  auto gw = vorn_common::parse_ipv4(r.gateway);
  if (!ip || !mask || !gw) return fail("the server sent a malformed address");
  // The range is checked before the narrowing cast below, so the cast never truncates: 70000 is
  // rejected, not wrapped.
  if (r.mtu < 576 || r.mtu > 65535) return fail("the server sent an unusable MTU");
  vorn_common::TunParams p;
  p.name = cfg.tun_name;
  p.address = *ip;
  p.netmask = *mask;
  p.gateway = *gw;
  p.mtu = static_cast<uint16_t>(r.mtu);
  return p;
}

// Names which relay part finished first; each spawned part and the stop send one event.
enum class Ended { Transmit, Receive, Connection, Stop };

// Completion handler for co_spawn that reports `what` whether the task returned or threw, since
// the exception is ignored.
auto report_end(vorn_common::Sender<Ended> tx, Ended what) {
  return [tx = std::move(tx), what](std::exception_ptr) mutable { tx.try_send(what); };
}

// Turns a stop into an Ended::Stop event.
void watch_stop(StopSignal& stop, vorn_common::Sender<Ended> ended) {
  stop.on_stop([tx = std::move(ended)]() mutable { tx.try_send(Ended::Stop); });
}

// A stop is a normal exit, and Connection is the only case that adds the close reason.
Status outcome(Ended first, const std::string& what_closed) {
  switch (first) {
    case Ended::Stop:
      kLog.info("Stopping.");
      return {};
    case Ended::Transmit:
      return fail("the tunnel device stopped");
    case Ended::Receive:
      return fail("the server ended the session");
    case Ended::Connection:
      break;
  }
  return fail("connection to the server closed: " + what_closed);
}

void log_session(const ClientSession& s, std::string_view via, const std::string& name) {
  const auto& r = s.response;
  kLog.info("Tunnel up on {} via {}: address {} netmask {} gateway {} mtu {}", name, via, r.ip,
            r.netmask, r.gateway, r.mtu);
}

asio::awaitable<Status> run_udp(const ClientOptions& opts,
                                std::shared_ptr<ClientHandshake> handshake, StopSignal& stop) {
  const auto& cfg = opts.config;
  auto ex = co_await asio::this_coro::executor;
  auto server = co_await resolve_udp(cfg.server);
  if (!server) co_return fail(std::move(server).error());
  asio::ip::udp::socket socket(ex);
  std::error_code ec;
  socket.open(server->protocol(), ec);
  // Bound to an ephemeral port of the same address family as the server.
  if (!ec) socket.bind(SocketAddr(server->protocol(), 0), ec);
  if (ec) co_return fail("cannot open a UDP socket: " + ec.message());

  kLog.info("Handshake with {} over UDP as {}", vorn_common::to_string(*server),
            handshake->fingerprint());
  using Answered = std::pair<asio::ip::udp::socket, ClientSession>;
  // The lambda owns the socket, address and handshake because first_of may leave it running after
  // a stop; on success the socket is handed back in the result.
  auto answer = [socket = std::move(socket), server = *server, handshake,
                 timeout = std::chrono::milliseconds(
                     cfg.handshake_timeout_ms)]() mutable -> asio::awaitable<Result<Answered>> {
    auto session = co_await udp_handshake(socket, server, *handshake, timeout);
    if (!session) co_return fail(std::move(session).error());
    co_return Answered(std::move(socket), std::move(*session));
  };
  // Its own timeouts bound it; only a stop needs to cut it short.
  auto answered = co_await first_of<Answered>(std::move(answer), std::nullopt, stop);
  if (!answered) co_return fail(std::move(answered).error());
  // Shared because the QUIC connect task below keeps its own copy.
  auto session = std::make_shared<ClientSession>(std::move(answered->second));

  auto params = tun_params(cfg, *session);
  if (!params) co_return fail(std::move(params).error());
  // The TUN device comes up only after authentication, from the addresses the server assigned.
  vorn_common::TunManager tun_manager(*params);
  auto tun = start_tun(opts, tun_manager, ex);
  if (!tun) co_return fail(std::move(tun).error());
  auto tun_tx = std::move(tun->first);
  auto tun_rx = std::move(tun->second);

  // The handshake socket is reused for QUIC, so the session continues from the same local port.
  auto udp = std::make_shared<vorn_common::UdpDatagramSocket>(std::move(answered->first));
  // QUIC datagrams pass through ClientSessionSocket, which is given the session cipher, nonce
  // prefix and padding step.
  auto sealed = std::make_shared<ClientSessionSocket>(udp, session->cipher, session->nonce_prefix,
                                                      cfg.padding_step);
  vorn_common::QuicClientSettings settings;
  settings.transport.congestion = vorn_common::CongestionControl::Bbr;
  settings.transport.receive_window = kLargeWindow;
  settings.transport.stream_receive_window = kLargeWindow;
  settings.transport.send_window = kLargeWindow;
  // An hour-long idle timeout keeps a quiet tunnel from being closed for inactivity.
  settings.transport.idle_timeout = std::chrono::hours(1);
  settings.transport.initial_mtu = 1200;
  using Connected = std::pair<std::shared_ptr<vorn_common::QuicConnection>,
                              std::shared_ptr<vorn_common::QuicStream>>;
  auto connect = [ex, sealed, server = *server, session,
                  settings = std::move(settings)]() mutable -> asio::awaitable<Result<Connected>> {
    // The server's QUIC certificate comes from the authenticated handshake response and is passed
    // to connect as PEM text.
    std::string pem(session->response.quic_cert.begin(), session->response.quic_cert.end());
    auto conn = co_await vorn_common::QuicClient::connect(ex, sealed, server, std::move(pem),
                                                          std::move(settings));
    if (!conn) co_return fail(Error("QUIC connection failed", std::move(conn).error()));
    auto stream = co_await (*conn)->open_bidi_stream();
    if (!stream) co_return fail(Error("QUIC stream failed", std::move(stream).error()));
    co_return Connected(*conn, *stream);
  };
  // The QUIC handshake has a timeout of its own.
  auto connected = co_await first_of<Connected>(std::move(connect), std::nullopt, stop);
  if (!connected) co_return fail(std::move(connected).error());
  auto conn = connected->first;
  auto stream = connected->second;
  log_session(*session, "UDP", tun_manager.actual_name().value_or(cfg.tun_name));

  // Capacity 4: transmit, receive, closed and the stop each send at most once.
  auto [ended_tx, ended_rx] = vorn_common::make_channel<Ended>(4);
  // TUN packets go out on the stream through SharedStream, paced by bridge_with_jitter with the
  // default StealthConfig.
  auto transmit = [rx = std::move(tun_rx), out = vorn_common::SharedStream<vorn_common::QuicStream>(
                                               stream)]() mutable -> asio::awaitable<void> {
    co_await vorn_common::bridge_with_jitter(std::move(rx), std::move(out),
                                             vorn_common::StealthConfig{});
  };
  // Frames from the stream go to the TUN device; the loop ends on a read error, end of stream, or
  // a failed TUN send.
  auto receive = [in = stream, tun = std::move(tun_tx)]() mutable -> asio::awaitable<void> {
    vorn_common::FrameReader reader(*in);
    for (;;) {
      auto next = co_await reader.next();
      if (!next || !*next) break;
      if (!co_await tun.send(std::move(**next))) break;
    }
  };
  // Ends when the connection closes from either side.
  auto closed = [c = conn]() -> asio::awaitable<void> { co_await c->wait_closed(); };
  asio::co_spawn(ex, std::move(transmit), report_end(ended_tx, Ended::Transmit));
  asio::co_spawn(ex, std::move(receive), report_end(ended_tx, Ended::Receive));
  asio::co_spawn(ex, std::move(closed), report_end(ended_tx, Ended::Connection));
  watch_stop(stop, std::move(ended_tx));

  auto first = co_await ended_rx.async_receive();
  // Read before closing, so the reason reported is the one that ended the connection, not this
  // client's own close.
  auto info = conn->close_info();
  conn->close(0, "client exit");
  // Let the close reach the server before the process goes, so it releases
  // the session at once instead of at its idle timeout.
  co_await conn->wait_closed();
  // If no event could be received, the connection is taken as closed.
  co_return outcome(first.value_or(Ended::Connection), info ? info->to_string() : "");
}

asio::awaitable<Status> run_ssh(const ClientOptions& opts,
                                std::shared_ptr<ClientHandshake> handshake, StopSignal& stop) {
  const auto& cfg = opts.config;
  auto ex = co_await asio::this_coro::executor;
  auto parts = vorn_common::split_host_port(cfg.ssh_server);
  if (!parts) co_return fail("invalid SSH server address \"" + cfg.ssh_server + "\"");
  vorn_common::SshClientOptions ssh;
  ssh.host = parts->first;
  ssh.port = parts->second;
  kLog.info("Handshake with {} over SSH as {}", cfg.ssh_server, handshake->fingerprint());
  using Answered = std::pair<vorn_common::SshClientStream, ClientSession>;
  // Owns the SSH options and the handshake for the same reason as the UDP task.
  auto answer = [ssh = std::move(ssh), handshake]() mutable -> asio::awaitable<Result<Answered>> {
    auto conn = co_await vorn_common::ssh_client_connect(std::move(ssh));
    if (!conn) co_return fail(Error("SSH connection failed", std::move(conn).error()));
    auto session = co_await framed_handshake(conn->stream, *handshake);
    if (!session) co_return fail(std::move(session).error());
    co_return Answered(std::move(*conn), std::move(*session));
  };
  // A server that refuses the client says nothing and keeps the channel
  // open, so only a deadline ends the wait: as long as UDP would have tried.
  const auto limit = std::chrono::milliseconds(cfg.handshake_timeout_ms) * kHandshakeAttempts;
  // With handshake_timeout_ms at 2000, the limit is 6000 ms.
  auto answered = co_await first_of<Answered>(std::move(answer), limit, stop);
  if (!answered) co_return fail(std::move(answered).error());
  auto conn = std::move(answered->first);
  auto session = std::move(answered->second);

  auto params = tun_params(cfg, session);
  if (!params) co_return fail(std::move(params).error());
  vorn_common::TunManager tun_manager(*params);
  auto tun = start_tun(opts, tun_manager, ex);
  if (!tun) co_return fail(std::move(tun).error());
  auto tun_tx = std::move(tun->first);
  auto tun_rx = std::move(tun->second);
  log_session(session, "SSH", tun_manager.actual_name().value_or(cfg.tun_name));

  // Split so that reading and writing can run in separate tasks.
  auto [reader, writer] = std::move(conn.stream).split();
  auto [ended_tx, ended_rx] = vorn_common::make_channel<Ended>(4);
  auto cipher = session.cipher;
  auto prefix = session.nonce_prefix;
  auto transmit = [rx = std::move(tun_rx), out = std::move(writer), cipher, prefix,
                   step = cfg.padding_step]() mutable -> asio::awaitable<void> {
    // Shared so that every copy of seal draws from one counter and no sequence number repeats.
    auto sequence = std::make_shared<uint64_t>(0);
    auto seal = [cipher, prefix, step, sequence](Packet p) -> std::optional<Packet> {
      const std::size_t total = p.size() + vorn_common::kSessionOverhead;
      uint16_t padding = vorn_common::calculate_padding_needed(total, step);
      // Padding is dropped rather than letting a padded packet pass 1450 bytes; the packet itself
      // is still sent unpadded.
      if (total + padding > 1450) padding = 0;
      auto sealed = vorn_common::wrap_packet(*cipher, prefix, (*sequence)++, p.span(), padding);
      if (!sealed) return std::nullopt;
      return std::move(*sealed);
    };
    co_await vorn_common::bridge_with_jitter(std::move(rx), std::move(out),
                                             vorn_common::StealthConfig{}, std::move(seal));
  };
  auto receive = [in = std::move(reader), tun = std::move(tun_tx),
                  cipher]() mutable -> asio::awaitable<void> {
    vorn_common::FrameReader frames(in);
    for (;;) {
      auto frame = co_await frames.next();
      if (!frame || !*frame) break;
      // A frame that fails to open is skipped; only a read error, end of stream or a failed TUN
      // send ends the loop.
      auto packet = vorn_common::unwrap_packet(*cipher, (*frame)->span());
      if (!packet) continue;
      if (!co_await tun.send(std::move(*packet))) break;
    }
  };
  asio::co_spawn(ex, std::move(transmit), report_end(ended_tx, Ended::Transmit));
  asio::co_spawn(ex, std::move(receive), report_end(ended_tx, Ended::Receive));
  watch_stop(stop, std::move(ended_tx));
  auto first = co_await ended_rx.async_receive();
  // There is no connection watcher on this path, so the SSH stream ending shows up as Receive,
  // which is also the default.
  co_return outcome(first.value_or(Ended::Receive), "");
}

}  // namespace

asio::awaitable<Status> run_client(ClientOptions options, StopReceiver stop) {
  const auto& cfg = options.config;
  auto key = vorn_common::SigningKey::from_base64(cfg.client_key);
  if (!key) co_return fail(Error("client_key is not a valid key", std::move(key).error()));
  auto server_key = vorn_common::base64_decode(cfg.server_public_key);
  // Must decode to exactly 32 raw bytes.
  if (!server_key || server_key->size() != 32) {
    co_return fail("server_public_key is not the base64 of a 32-byte Ed25519 public key");
  }
  std::array<uint8_t, 32> server_public;
  std::copy(server_key->begin(), server_key->end(), server_public.begin());
  // One handshake object serves both the UDP attempt and any SSH fallback.
  auto handshake =
      std::make_shared<ClientHandshake>(std::move(*key), server_public, cfg.padding_step);

  // Watched from the start, so a stop also ends a client still connecting.
  auto signal = std::make_shared<StopSignal>();
  // The watcher holds its own reference to the signal, so the detached task can outlive this call.
  auto watch = [stop = std::move(stop), signal]() mutable -> asio::awaitable<void> {
    co_await stop.async_receive();
    signal->fire();
  };
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(watch), asio::detached);

  Status result;
  if (cfg.transport == Transport::Ssh) {
    result = co_await run_ssh(options, handshake, *signal);
  } else {
    result = co_await run_udp(options, handshake, *signal);
  }
  // Falls back only in Auto mode, with an SSH server set, and only when UDP got no answer; any
  // other UDP failure is returned as is.
  if (!result && cfg.transport == Transport::Auto && !cfg.ssh_server.empty() &&
      result.error().message() == kNoAnswer) {
    kLog.warn("No answer over UDP from {}; trying SSH on {}", cfg.server, cfg.ssh_server);
    result = co_await run_ssh(options, handshake, *signal);
  }
  // A stop during setup comes back as kStopped and is turned into success, logged the same way as
  // a stop during the relay.
  if (!result && result.error().message() == kStopped) {
    kLog.info("Stopping.");
    co_return Status{};
  }
  co_return result;
}

}  // namespace vorn_client

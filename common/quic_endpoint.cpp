// The endpoint: the driver that receives and routes datagrams, the server's
// accept path, the client's connect, and the public handles.
#include "common/quic_endpoint.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/pem.hpp"
#include "common/quic_core.hpp"

namespace vorn_common {
namespace quic_detail {
namespace {

constexpr log::Target kLog("vorn_common::quic_endpoint");
// Up to this many datagrams are taken from the socket per `try_receive` call. `drive` allocates
// one buffer of `kRecvBatch * kMaxRecvDatagram` bytes for them, once per driver.
constexpr std::size_t kRecvBatch = 64;
// Version Negotiation answers only datagrams a real client Initial could be.
constexpr std::size_t kMinInitialDatagram = 1200;

// Key for `CidHash`, drawn at random the first time any CID is hashed and then kept for the rest
// of the process, so hash values differ from run to run. Initialisation of the function-local
// static happens once, even with concurrent callers.
const std::array<uint8_t, crypto_shorthash_KEYBYTES>& cid_hash_key() {
  static const auto key = [] {
    std::array<uint8_t, crypto_shorthash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

// Copies at most `NGTCP2_MAX_CIDLEN` bytes. Longer input keeps only its first `NGTCP2_MAX_CIDLEN`
// bytes, and `len` records the copied count.
CidKey CidKey::from(const uint8_t* p, std::size_t n) {
  CidKey k;
  k.len = static_cast<uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN));
  std::memcpy(k.data.data(), p, k.len);
  return k;
}

// Keyed `crypto_shorthash` over only the first `len` bytes, giving 8 bytes read as a `uint64_t`.
// Where `size_t` is narrower, the cast keeps only its low bits.
std::size_t CidHash::operator()(const CidKey& k) const noexcept {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), k.data.data(), k.len,
                   cid_hash_key().data());
  return static_cast<std::size_t>(h);
}

// Returns an empty address when ngtcp2 gives no address or one larger than `SocketAddr` can hold.
// Otherwise it copies the raw sockaddr bytes and sizes the result to `addrlen`.
SocketAddr to_socket_addr(const ngtcp2_addr& a) {
  SocketAddr out;
  if (a.addr == nullptr || a.addrlen > out.capacity()) return out;
  std::memcpy(out.data(), a.addr, a.addrlen);
  out.resize(a.addrlen);
  return out;
}

EndpointCore::EndpointCore(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket,
                           bool server)
    : ex_(std::move(ex)),
      strand_(asio::make_strand(ex_)),
      socket_(std::move(socket)),
      server_(server) {}

// Wipes both keys. `priority_` is released only if `init` got far enough to create it.
EndpointCore::~EndpointCore() {
  sodium_memzero(reset_key_.data(), reset_key_.size());
  sodium_memzero(token_key_.data(), token_key_.size());
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
}

// Must succeed before `start_driver`. A server needs a config carrying a TLS identity; a client
// passes `nullopt`. A failure after `gnutls_priority_init` leaves `priority_` for the destructor.
Status EndpointCore::init(std::optional<QuicServerConfig> server_config) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  // Fresh at every start: resets and tokens from a previous run mean nothing.
  randombytes_buf(reset_key_.data(), reset_key_.size());
  randombytes_buf(token_key_.data(), token_key_.size());
  const char* err = nullptr;
  if (int rv = gnutls_priority_init(&priority_, kTlsPriority, &err); rv < 0) {
    return fail(
        fmt::format("TLS priorities rejected at '{}': {}", err ? err : "", gnutls_strerror(rv)));
  }
  // The accept queue holds `max_incoming` handles on a server, e.g. 100 for a limit of 100. A
  // client holds one, for its single connection.
  std::size_t backlog = 1;
  if (server_) {
    if (!server_config || !server_config->identity) return fail("QUIC server needs a TLS identity");
    backlog = server_config->limits.max_incoming;
    config_ = std::move(server_config);
  }
  auto [tx, rx] = make_channel<std::shared_ptr<QuicConnection>>(backlog);
  accept_tx_ = std::move(tx);
  accept_rx_ = std::move(rx);
  return {};
}

// The coroutine owns a `shared_ptr` to the core, so the endpoint lives as long as the driver does.
// Its cancellation slot is tied to `stop_`, which `close` fires. The completion handler discards
// any exception.
void EndpointCore::start_driver() {
  asio::co_spawn(
      strand_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->drive(); },
      asio::bind_cancellation_slot(stop_.slot(), [](std::exception_ptr) {}));
}

asio::awaitable<void> EndpointCore::drive() {
  // Slot i views bytes [i*kMaxRecvDatagram, (i+1)*kMaxRecvDatagram) of `storage`, so all slots
  // share one allocation and never overlap.
  std::vector<uint8_t> storage(kRecvBatch * kMaxRecvDatagram);
  std::array<RecvSlot, kRecvBatch> slots;
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    slots[i].buf = std::span<uint8_t>(storage.data() + i * kMaxRecvDatagram, kMaxRecvDatagram);
  }
  // `closed_` is only rechecked between batches. A driver parked in `wait_readable` exits through
  // the terminal cancellation that `close` emits, which arrives here as an exception.
  while (!closed_) {
    const std::size_t n = socket_->try_receive(slots);
    if (n == 0) {
      try {
        co_await socket_->wait_readable();
      } catch (const std::exception& e) {
        if (!closed_) kLog.error("QUIC endpoint stopped receiving: {}", e.what());
        co_return;
      }
      continue;
    }
    // Routing runs on the endpoint strand. Each connection receives its datagrams through
    // `enqueue` and processes them on its own strand.
    for (std::size_t i = 0; i < n; ++i) route(slots[i].buf.data(), slots[i].len, slots[i].from);
  }
}

void EndpointCore::route(const uint8_t* data, std::size_t len, const SocketAddr& from) {
  if (len == 0) return;
  const ByteView datagram(data, len);
  // A client endpoint has one connection, so every datagram goes to it without decoding any
  // connection ID.
  if (!server_) {
    std::lock_guard lock(map_mu_);
    if (client_) client_->enqueue(datagram, from);
    return;
  }
  ngtcp2_version_cid vc;
  // `kScidLen` is the DCID length assumed for short-header packets, matching the length of the IDs
  // this endpoint issues.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Long header with an unsupported version. Shorter datagrams get no answer at all.
    if (len >= kMinInitialDatagram) send_version_negotiation(vc, from);
    return;
  }
  // Other undecodable datagrams are dropped silently.
  if (rv != 0) return;
  {
    std::lock_guard lock(map_mu_);
    // The lock is held only for the lookup. Stateless resets and accepts run after it is released.
    auto it = by_cid_.find(CidKey::from(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
      it->second->enqueue(datagram, from);
      return;
    }
  }
  // ngtcp2 reports version 0 for a short-header packet. An unknown short header means a connection
  // this endpoint no longer has, so it is answered with a reset.
  if (vc.version == 0) {
    send_stateless_reset(vc, len, from);
    return;
  }
  // A long header for an unknown DCID is treated as a possible new client Initial.
  accept_new(data, len, from);
}

// `incoming_` counts handshakes in progress. It is raised here and lowered either on the failure
// path below or through `incoming_done`.
void EndpointCore::accept_new(const uint8_t* data, std::size_t len, const SocketAddr& from) {
  if (closed_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  if (incoming_.load() >= config_->limits.max_incoming) {
    kLog.debug("Too many QUIC handshakes in progress; dropping Initial from {}", to_string(from));
    return;
  }
  auto conn = std::make_shared<ConnectionCore>(shared_from_this(), true);
  ++incoming_;
  if (auto st = conn->init_server(hd, from, *config_); !st) {
    kLog.debug("QUIC connection from {} not set up: {}", to_string(from), st.error().message());
    // Drops any CIDs `init_server` registered before it failed, which also releases the map's
    // references to `conn`.
    unregister_all(conn.get());
    --incoming_;
    return;
  }
  // The Initial that created the connection becomes its first queued datagram.
  conn->enqueue(ByteView(data, len), from);
}

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, const SocketAddr& to) {
  std::array<uint8_t, 1024> buf;
  // A reserved version alongside ours, so that clients keep tolerating them.
  const std::array<uint32_t, 2> versions{NGTCP2_PROTO_VER_V1, 0x1a2a3a4au};
  uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  // The client's SCID is passed as the packet's DCID and its DCID as the SCID, echoing its IDs
  // back swapped. `unused` supplies the random bits of the first byte.
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                           vc.dcid, vc.dcidlen, versions.data(), versions.size());
  if (n > 0) send_stateless(ByteView(buf.data(), static_cast<std::size_t>(n)), to);
}

void EndpointCore::send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t len,
                                        const SocketAddr& to) {
  // Always shorter than what it answers, so two endpoints cannot keep
  // resetting each other.
  constexpr std::size_t kMin =
      1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  // A reset is sent only if one shorter than the trigger can still hold the minimum random bytes
  // plus the token. It also requires a DCID of this endpoint's own length.
  if (len <= kMin || vc.dcidlen != kScidLen) return;
  // Example: a 100-byte trigger gives `out_len` 64 and 64-1-16 = 47 random bytes. A 30-byte
  // trigger gives 29 and 12.
  const std::size_t out_len = std::min<std::size_t>(len - 1, 64);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  // The token is derived from `reset_key_` and the CID alone, so it matches the one `reset_token`
  // gave the connection without any per-connection state.
  reset_token(token.data(), cid);
  std::array<uint8_t, 64> rand;
  randombytes_buf(rand.data(), rand.size());
  std::array<uint8_t, 64> buf;
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(buf.data(), out_len, token.data(), rand.data(),
                                       out_len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) send_stateless(ByteView(buf.data(), static_cast<std::size_t>(n)), to);
}

void EndpointCore::send_stateless(ByteView pkt, const SocketAddr& to) {
  // Best effort: a packet that would block is simply not sent.
  const SendItem item{to, pkt};
  // The result of `try_send` is ignored.
  socket_->try_send({&item, 1});
}

void EndpointCore::close() {
  // Idempotent: only the first caller continues.
  if (closed_.exchange(true)) return;
  // The stop signal is emitted on the strand where the driver's wait runs.
  asio::post(strand_,
             [self = shared_from_this()] { self->stop_.emit(asio::cancellation_type::terminal); });
  // Closing the channel makes pending and later `accept` calls return nullptr.
  accept_rx_.closer().close();
  std::vector<std::shared_ptr<ConnectionCore>> conns;
  {
    std::lock_guard lock(map_mu_);
    for (const auto& [key, c] : by_cid_) {
      // A connection appears once per registered CID, so duplicates are skipped. The connections
      // are closed after the lock is released.
      if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
    }
    if (client_) conns.push_back(client_);
  }
  for (auto& c : conns) c->close(QuicCloseInfo::Kind::EndpointClosed, 0, {});
}

void EndpointCore::register_cid(const std::shared_ptr<ConnectionCore>& c, const ngtcp2_cid& cid) {
  const CidKey key = CidKey::from(cid);
  std::lock_guard lock(map_mu_);
  // A duplicate key replaces the earlier owner in `by_cid_` but is still appended to `cids_of_`.
  by_cid_[key] = c;
  cids_of_[c.get()].push_back(key);
}

void EndpointCore::retire_cid(const ngtcp2_cid& cid) {
  const CidKey key = CidKey::from(cid);
  // Declared before the lock, so it is destroyed after the lock. A connection's last reference is
  // therefore dropped outside `map_mu_`.
  std::shared_ptr<ConnectionCore> released;
  std::lock_guard lock(map_mu_);
  auto it = by_cid_.find(key);
  if (it == by_cid_.end()) return;
  auto owned = cids_of_.find(it->second.get());
  // The owner's entry in `cids_of_` stays even when emptied, so `connection_count` still counts
  // it.
  if (owned != cids_of_.end()) std::erase(owned->second, key);
  released = std::move(it->second);
  by_cid_.erase(it);
}

void EndpointCore::unregister_all(ConnectionCore* c) {
  // Collects the map's references so they are released only after `map_mu_` is unlocked.
  std::vector<std::shared_ptr<ConnectionCore>> released;
  bool client_gone = false;
  {
    std::lock_guard lock(map_mu_);
    if (auto owned = cids_of_.find(c); owned != cids_of_.end()) {
      for (const auto& key : owned->second) {
        if (auto it = by_cid_.find(key); it != by_cid_.end()) {
          released.push_back(std::move(it->second));
          by_cid_.erase(it);
        }
      }
      cids_of_.erase(owned);
    }
    if (client_.get() == c) {
      released.push_back(std::move(client_));
      client_gone = true;
    }
  }
  // A client endpoint exists for its one connection.
  if (client_gone) close();
}

void EndpointCore::set_client(std::shared_ptr<ConnectionCore> c) {
  std::lock_guard lock(map_mu_);
  client_ = std::move(c);
}

void EndpointCore::reset_token(uint8_t* out, const ngtcp2_cid& cid) const {
  ngtcp2_crypto_generate_stateless_reset_token(out, reset_key_.data(), reset_key_.size(), &cid);
}

void EndpointCore::on_established(const std::shared_ptr<ConnectionCore>& c) {
  // A connection nobody can take closes itself when this handle goes.
  auto handle = std::make_shared<QuicConnection>(c);
  // If the queue is full or closed, `handle` is destroyed here, which triggers `handle_dropped` on
  // the new connection.
  if (accept_tx_.try_send(std::move(handle)) != TrySend::Ok) {
    kLog.debug("QUIC accept queue full or closed; closing the new connection");
  }
}

bool EndpointCore::reserve_incoming(std::size_t n) {
  // A client endpoint has no config, so its limit is effectively `SIZE_MAX`.
  const std::size_t limit = config_ ? config_->limits.max_total_incoming_buffer : SIZE_MAX;
  std::size_t cur = incoming_bytes_.load(std::memory_order_relaxed);
  // Compare-and-swap loop. With a limit of 1000 and 900 reserved, n=200 fails, while n=100 brings
  // the total to exactly 1000. A failed exchange reloads `cur` and rechecks the limit.
  do {
    if (cur + n > limit) return false;
  } while (!incoming_bytes_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

void EndpointCore::release_incoming(std::size_t n) {
  // Callers must release exactly what `reserve_incoming` granted.
  incoming_bytes_.fetch_sub(n, std::memory_order_relaxed);
}

// Pairs with the `++incoming_` in `accept_new` for connections that were set up.
void EndpointCore::incoming_done() { --incoming_; }

asio::awaitable<std::shared_ptr<QuicConnection>> EndpointCore::accept() {
  auto item = co_await accept_rx_.async_receive();
  // An empty receive means the channel was closed.
  co_return item ? std::move(*item) : nullptr;
}

std::size_t EndpointCore::connection_count() const {
  std::lock_guard lock(map_mu_);
  // Counts connections that registered a CID and have not yet gone through `unregister_all`.
  return cids_of_.size();
}

void ConnectionCore::close(QuicCloseInfo::Kind kind, uint64_t app_error_code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), kind, app_error_code,
                       reason = std::move(reason)]() mutable {
    // Only open connections start closing, so repeated or late calls do nothing.
    if (self->state_ != State::Handshaking && self->state_ != State::Established) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    self->start_closing(ccerr, {kind, true, app_error_code, reason});
  });
}

void ConnectionCore::handle_dropped() {
  asio::post(strand_, [self = shared_from_this()] {
    // The flag is set in every state; only an open connection is checked for idle handles now.
    self->close_when_drained_ = true;
    if (self->state_ == State::Handshaking || self->state_ == State::Established) {
      self->maybe_close_idle_handles();
    }
  });
}

void ConnectionCore::async_handshake(Done<Status> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
    // Completes at once if the handshake is done, fails at once with the close reason if the
    // connection has ended, and otherwise waits for one of those outcomes.
    if (self->handshake_done_) {
      done->post(Status{});
    } else if (auto info = self->close_info()) {
      done->post(Status(fail(info->to_string())));
    } else {
      self->handshake_waiters_.push_back(std::move(done));
    }
  });
}

void ConnectionCore::async_wait_closed(Done<QuicCloseInfo> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
    // Waiters added after close complete immediately with the same info.
    if (auto info = self->close_info()) {
      done->post(*info);
    } else {
      self->closed_waiters_.push_back(std::move(done));
    }
  });
}

}  // namespace quic_detail

std::string QuicCloseInfo::to_string() const {
  // Example: `PeerClose`, application code 7, reason "bye" gives "closed by peer (application
  // error 7: bye)".
  const std::string code =
      fmt::format("{} error {}", application ? "application" : "transport", error_code);
  const std::string why = reason.empty() ? code : fmt::format("{}: {}", code, reason);
  switch (kind) {
    case Kind::LocalClose:
      return fmt::format("closed locally ({})", why);
    case Kind::PeerClose:
      return fmt::format("closed by peer ({})", why);
    case Kind::IdleTimeout:
      return "timed out";
    case Kind::HandshakeTimeout:
      return "handshake timed out";
    case Kind::StatelessReset:
      return "reset by peer";
    case Kind::ProtocolError:
      return fmt::format("connection error: {}", reason);
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  // Reached only for a `kind` outside the listed enumerators.
  return "closed";
}

QuicConnection::QuicConnection(std::shared_ptr<quic_detail::ConnectionCore> core)
    : core_(std::move(core)) {}

QuicConnection::~QuicConnection() { core_->handle_dropped(); }

SocketAddr QuicConnection::remote_address() const { return core_->remote_address(); }

asio::awaitable<Status> QuicConnection::handshake() {
  // The lambda captures `core_` by value, keeping the core alive until the handler runs.
  auto init = [core = core_](auto handler) {
    core->async_handshake(quic_detail::make_done<Status>(std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Status)>(
      std::move(init), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<QuicStream>> QuicConnection::accept_bidi_stream() {
  using S = std::shared_ptr<quic_detail::StreamCore>;
  auto init = [core = core_](auto handler) {
    core->async_accept_stream(quic_detail::make_done<S>(std::move(handler)));
  };
  S s = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(S)>(std::move(init),
                                                                               asio::use_awaitable);
  if (!s) co_return nullptr;
  const int64_t id = s->id;
  // `shared_from_this` requires this connection to be owned by a `shared_ptr`. The stream then
  // keeps it alive.
  co_return std::make_shared<QuicStream>(shared_from_this(), core_, std::move(s), core_->executor(),
                                         id);
}

asio::awaitable<Result<std::shared_ptr<QuicStream>>> QuicConnection::open_bidi_stream() {
  using R = Result<std::shared_ptr<quic_detail::StreamCore>>;
  auto init = [core = core_](auto handler) {
    core->async_open_stream(quic_detail::make_done<R>(std::move(handler)));
  };
  R r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(init),
                                                                               asio::use_awaitable);
  // Open failures are passed through unchanged.
  if (!r) co_return fail(std::move(r).error());
  auto s = std::move(*r);
  const int64_t id = s->id;
  co_return std::make_shared<QuicStream>(shared_from_this(), core_, std::move(s), core_->executor(),
                                         id);
}

void QuicConnection::close(uint64_t app_error_code, std::string_view reason) {
  core_->close(QuicCloseInfo::Kind::LocalClose, app_error_code, std::string(reason));
}

asio::awaitable<QuicCloseInfo> QuicConnection::wait_closed() {
  auto init = [core = core_](auto handler) {
    core->async_wait_closed(quic_detail::make_done<QuicCloseInfo>(std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(QuicCloseInfo)>(
      std::move(init), asio::use_awaitable);
}

std::optional<QuicCloseInfo> QuicConnection::close_info() const { return core_->close_info(); }

// Copies of a `QuicServer` share one `Owner`, and destroying the last copy closes the endpoint.
struct QuicServer::Owner {
  explicit Owner(std::shared_ptr<quic_detail::EndpointCore> c) : core(std::move(c)) {}
  ~Owner() { core->close(); }
  std::shared_ptr<quic_detail::EndpointCore> core;
};

Result<QuicServer> QuicServer::create(asio::any_io_executor ex,
                                      std::shared_ptr<DatagramSocket> socket,
                                      QuicServerConfig config) {
  auto core = std::make_shared<quic_detail::EndpointCore>(std::move(ex), std::move(socket), true);
  // The driver starts only after `init` succeeds. A failed `init` leaves the core to be destroyed
  // without ever running.
  if (auto st = core->init(std::move(config)); !st) return fail(std::move(st).error());
  core->start_driver();
  return QuicServer(std::make_shared<Owner>(std::move(core)));
}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicServer::accept() {
  // The local copy keeps the endpoint alive across the suspension even if this `QuicServer` is
  // destroyed.
  auto owner = owner_;
  co_return co_await owner->core->accept();
}

void QuicServer::close() { owner_->core->close(); }

SocketAddr QuicServer::local_address() const { return owner_->core->socket()->local_address(); }

std::size_t QuicServer::connection_count() const { return owner_->core->connection_count(); }

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicClient::connect(
    asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket, SocketAddr server,
    std::string pinned_cert_pem, QuicClientSettings settings) {
  auto blocks = parse_pem(pinned_cert_pem);
  if (!blocks) co_return fail(std::move(blocks).error().context("Invalid pinned certificate"));
  // Only the first `CERTIFICATE` block is pinned. Other blocks are ignored.
  auto cert = std::find_if(blocks->begin(), blocks->end(),
                           [](const PemBlock& b) { return b.label == "CERTIFICATE"; });
  if (cert == blocks->end()) co_return fail("No certificate found in the pinned certificate");

  auto ep = std::make_shared<quic_detail::EndpointCore>(ex, std::move(socket), false);
  if (auto st = ep->init(std::nullopt); !st) co_return fail(std::move(st).error());
  auto core = std::make_shared<quic_detail::ConnectionCore>(ep, false);
  if (auto st = core->init_client(server, cert->der, settings.transport); !st) {
    ep->close();
    co_return fail(std::move(st).error());
  }
  // The client is registered before the driver starts, so the first routed datagram already has a
  // connection to go to.
  ep->set_client(core);
  ep->start_driver();
  core->kick();
  auto conn = std::make_shared<QuicConnection>(std::move(core));
  Status hs = co_await conn->handshake();
  // On failure `conn` is released on return, which hands the connection to `handle_dropped`.
  if (!hs) co_return fail(std::move(hs).error().context("QUIC handshake failed"));
  co_return conn;
}

}  // namespace vorn_common

// One QUIC connection: set-up of ngtcp2 and its TLS session, the callbacks
// they make, and the stream data that flows through those callbacks.
#include "common/quic_core.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <asio/error.hpp>

#include "common/log.hpp"

namespace vorn_common::quic_detail {
namespace {

// Also decides whether ngtcp2's own log lines are wired in: init_common installs log_printf only
// at trace level.
constexpr log::Target kLog("vorn_common::quic_endpoint");

// Local connection IDs are kScidLen random bytes from libsodium.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kScidLen;
  randombytes_buf(cid.data, cid.datalen);
  return cid;
}

// Scatters up to n bytes over the caller's buffers in order and returns how many fit; e.g. buffers
// of 4 and 8 bytes with n = 10 take 4, then 6.
std::size_t copy_out(const IoBuffers& io, const uint8_t* src, std::size_t n) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < io.count && done < n; ++i) {
    const std::size_t k = std::min(io.bufs[i].size(), n - done);
    std::memcpy(io.bufs[i].data(), src + done, k);
    done += k;
  }
  return done;
}

}  // namespace

// Static trampolines registered with ngtcp2 and GnuTLS. Each one recovers the ConnectionCore from
// the user-data pointer passed as this when the connection was created.
struct Callbacks {
  static ConnectionCore* self(void* ud) { return static_cast<ConnectionCore*>(ud); }

  // The GnuTLS crypto glue reaches the ngtcp2 connection through conn_ref_, whose user_data is
  // this core.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn_;
  }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
  }

  // Each new ID gets a stateless reset token from the endpoint and is registered, so packets
  // carrying it are routed to this connection.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                   void* ud) {
    auto* c = self(ud);
    cid->datalen = cidlen;
    randombytes_buf(cid->data, cidlen);
    c->ep_->reset_token(token, *cid);
    c->ep_->register_cid(c->shared_from_this(), *cid);
    return 0;
  }

  // A retired ID is dropped from the endpoint's routing.
  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    self(ud)->ep_->retire_cid(*cid);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    self(ud)->on_handshake_completed();
    return 0;
  }

  static int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    self(ud)->on_stream_open(id);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t len, void* ud, void* sud) {
    auto* c = self(ud);
    auto* s = static_cast<StreamCore*>(sud);
    // Only the first bidirectional stream the peer opens can be created here. Local streams,
    // unidirectional streams and later peer streams stay null and are refused below.
    if (s == nullptr && !ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id) &&
        !c->remote_bidi_offered_) {
      // Opened implicitly, without a stream_open callback.
      c->on_stream_open(id);
      auto it = c->streams_.find(id);
      if (it != c->streams_.end()) s = it->second.get();
    }
    if (s == nullptr || s->read_shut) {
      // Refused stream: its bytes still count against the connection window.
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    // FIN is recorded before delivery, so serve_read reports eof once the buffered bytes run out.
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->fin_received = true;
    c->deliver(*s, data, len);
    return 0;
  }

  // Acknowledged bytes leave the send buffer and free room in the shared send window, so every
  // stream with a pending write is retried, not only this one.
  static int acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len,
                                      void* ud, void* sud) {
    auto* c = self(ud);
    auto* s = static_cast<StreamCore*>(sud);
    if (s == nullptr) return 0;
    c->tx_buffered_ -= s->tx.ack(offset, len);
    for (auto& [id, st] : c->streams_) {
      if (st->write) c->serve_write(*st);
    }
    return 0;
  }

  // Pending readers and writers fail with connection_reset unless their direction ended cleanly.
  // Then the stream is dropped.
  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
    auto* c = self(ud);
    if (auto* s = static_cast<StreamCore*>(sud)) {
      if (!s->fin_received && !s->rx_error) s->rx_error = asio::error::connection_reset;
      if (!s->fin_requested && !s->tx_error) s->tx_error = asio::error::connection_reset;
      // Bytes still buffered for sending stop counting against the shared send window.
      c->tx_buffered_ -= s->tx.release_all();
      c->serve_read(*s);
      c->serve_write(*s);
    }
    c->streams_.erase(id);
    // Closing a peer-opened stream lets the peer open one more of the same kind; local streams
    // need no such credit.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    return 0;
  }

  // A reset wakes a waiting reader with connection_reset; the write side is left as it is.
  static int stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void* ud, void* sud) {
    if (auto* s = static_cast<StreamCore*>(sud)) {
      s->rx_error = asio::error::connection_reset;
      self(ud)->serve_read(*s);
    }
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self(ud)->stateless_reset_ = true;
    return 0;
  }

  static int path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path,
                             ngtcp2_path_validation_result res, void*) {
    kLog.debug("Path validation to {} {}", to_string(to_socket_addr(path->remote)),
               res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS ? "succeeded" : "failed");
    return 0;
  }

  // An exact byte comparison of the first peer certificate against pinned_der_. Anything else
  // fails and sets pin_mismatch_, including when the peer sends no certificate.
  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<ConnectionCore*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (certs != nullptr && n > 0 && certs[0].size == c->pinned_der_.size() &&
        std::memcmp(certs[0].data, c->pinned_der_.data(), certs[0].size) == 0) {
      return 0;
    }
    c->pin_mismatch_ = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }

  // Formats ngtcp2's printf-style lines into a 512-byte buffer, truncating longer ones, and
  // forwards them at trace level.
  static void log_printf(void*, const char* format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    kLog.trace("{}", line);
  }

  // The two roles differ only in their initial-packet callbacks; the crypto callbacks come from
  // ngtcp2's GnuTLS helper library.
  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.recv_stateless_reset = recv_stateless_reset;
    cb.path_validation = path_validation;
    return cb;
  }
};

// The timer runs on a strand over the endpoint's executor; live_ counts cores that exist.
ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> ep, bool server)
    : ep_(std::move(ep)),
      ex_(ep_->executor()),
      strand_(asio::make_strand(ex_)),
      timer_(strand_),
      server_(server) {
  ++live_;
}

// The ngtcp2 connection is deleted before the GnuTLS session it holds as its native handle, then
// the client credentials are freed.
ConnectionCore::~ConnectionCore() {
  --live_;
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
  if (client_cred_ != nullptr) gnutls_certificate_free_credentials(client_cred_);
}

// Fills the ngtcp2 settings and transport parameters both roles share, and sets the send limits.
// Callers then add role-specific parameters before they create the connection.
Status ConnectionCore::init_common(const QuicTransportConfig& t, ngtcp2_settings& s,
                                   ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = t.congestion == CongestionControl::Bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
  // Config durations become ngtcp2 nanosecond ticks: the initial RTT is in milliseconds and the
  // handshake timeout in seconds.
  s.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  // The transmit size is at least min_mtu, even when the discovery upper bound is smaller.
  s.max_tx_udp_payload_size = std::max<std::size_t>(t.pmtud_upper_bound, t.min_mtu);
  s.max_window = t.receive_window;
  s.max_stream_window = t.stream_receive_window;
  s.handshake_timeout = static_cast<ngtcp2_duration>(t.handshake_timeout.count()) * NGTCP2_SECONDS;
  if (kLog.enabled(log::Level::Trace)) s.log_printf = Callbacks::log_printf;

  ngtcp2_transport_params_default(&p);
  p.initial_max_data = t.receive_window;
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  // ngtcp2 counts in nanoseconds; beyond 2^62 - 1 it would close at once.
  const auto idle_ms = static_cast<uint64_t>(t.idle_timeout.count());
  p.max_idle_timeout =
      idle_ms > kMaxVarint / NGTCP2_MILLISECONDS ? kMaxVarint : idle_ms * NGTCP2_MILLISECONDS;
  p.max_udp_payload_size = kMaxRecvDatagram;

  // Outgoing packets are capped at the transmit slot size, even if the settings allow more.
  max_tx_ = std::min(s.max_tx_udp_payload_size, kTxSlot);
  // A zero send window is raised to one byte, so a write can queue at least one byte when nothing
  // is buffered.
  send_window_ = std::max<uint64_t>(t.send_window, 1);
  local_ = ep_->socket()->local_address();
  return {};
}

Status ConnectionCore::init_server(const ngtcp2_pkt_hd& hd, const SocketAddr& remote,
                                   const QuicServerConfig& config) {
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  VORN_TRY(init_common(config.transport, s, p));
  inbox_limit_ = config.limits.max_incoming_buffer;
  // original_dcid echoes the client's first destination ID, as QUIC requires of servers.
  p.original_dcid = hd.dcid;
  p.disable_active_migration = config.limits.allow_migration ? 0 : 1;
  // The server's own ID gets a reset token, advertised in the transport parameters.
  const ngtcp2_cid scid = random_cid();
  p.stateless_reset_token_present = 1;
  ep_->reset_token(p.stateless_reset_token, scid);

  remote_ = remote;
  SocketAddr r = remote;
  ngtcp2_path path = make_path(local_, r);
  const ngtcp2_callbacks cb = Callbacks::make(true);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p,
                                      nullptr, this);
      rv != 0) {
    return fail(fmt::format("QUIC connection setup failed: {}", ngtcp2_strerror(rv)));
  }
  if (config.transport.keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_,
        static_cast<ngtcp2_duration>(config.transport.keep_alive->count()) * NGTCP2_MILLISECONDS);
  }

  // Each GnuTLS step runs only if the previous one succeeded. A failing ngtcp2 configure call is
  // mapped to -1 so that a single error path handles it.
  int rv = gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET);
  if (rv == 0) rv = gnutls_priority_set(tls_, ep_->priority());
  if (rv == 0 && ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) rv = -1;
  if (rv == 0) {
    rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, config.identity->credentials());
  }
  if (rv != 0) return fail(fmt::format("TLS session setup failed: {}", gnutls_strerror(rv)));
  // conn_ref_ lets the ngtcp2 GnuTLS glue and verify_peer find this core from the session pointer.
  conn_ref_ = {Callbacks::get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  // Stays set until the handshake completes; on_handshake_completed then reports it to the
  // endpoint once.
  incoming_ = true;
  auto self = shared_from_this();
  // Both the server's chosen ID and the client's original destination ID route to this connection,
  // since the client's early packets carry the latter.
  ep_->register_cid(self, scid);
  ep_->register_cid(self, hd.dcid);
  return {};
}

Status ConnectionCore::init_client(const SocketAddr& remote, ByteView pinned_der,
                                   const QuicTransportConfig& transport) {
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  VORN_TRY(init_common(transport, s, p));
  inbox_limit_ = 10485760;
  // The pin is copied so verify_peer can compare against it during the handshake.
  pinned_der_.assign(pinned_der.begin(), pinned_der.end());
  // A client picks both IDs itself; only its source ID is registered, because packets sent to the
  // client carry that ID.
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();

  remote_ = remote;
  SocketAddr r = remote;
  ngtcp2_path path = make_path(local_, r);
  const ngtcp2_callbacks cb = Callbacks::make(false);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p,
                                      nullptr, this);
      rv != 0) {
    return fail(fmt::format("QUIC connection setup failed: {}", ngtcp2_strerror(rv)));
  }
  if (transport.keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(transport.keep_alive->count()) * NGTCP2_MILLISECONDS);
  }

  int rv = gnutls_init(&tls_, GNUTLS_CLIENT);
  if (rv == 0) rv = gnutls_priority_set(tls_, ep_->priority());
  if (rv == 0 && ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) rv = -1;
  if (rv == 0) rv = gnutls_certificate_allocate_credentials(&client_cred_);
  if (rv == 0) rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, client_cred_);
  if (rv != 0) return fail(fmt::format("TLS session setup failed: {}", gnutls_strerror(rv)));
  // Peer certificates are checked by verify_peer during the handshake.
  gnutls_session_set_verify_function(tls_, Callbacks::verify_peer);
  conn_ref_ = {Callbacks::get_conn, this};
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  ep_->register_cid(shared_from_this(), scid);
  return {};
}

// Wakes every handshake waiter with success. On the server, exchange on incoming_ makes sure the
// endpoint hears only once that a pending connection finished, and the endpoint then receives the
// established connection.
void ConnectionCore::on_handshake_completed() {
  state_ = State::Established;
  handshake_done_ = true;
  for (auto& w : std::exchange(handshake_waiters_, {})) w->post(Status{});
  if (server_) {
    if (incoming_.exchange(false)) ep_->incoming_done();
    ep_->on_established(shared_from_this());
  }
}

void ConnectionCore::on_stream_open(int64_t id) {
  // Only the first bidirectional stream the peer opens is accepted; others are queued in refuse_
  // for refuse_streams. The accepted stream goes straight to a waiting acceptor, or it waits in
  // offered_.
  if (!ngtcp2_is_bidi_stream(id) || remote_bidi_offered_) {
    refuse_.push_back(id);
    return;
  }
  remote_bidi_offered_ = true;
  auto s = std::make_shared<StreamCore>(id);
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  if (accept_waiter_) {
    std::exchange(accept_waiter_, nullptr)->post(s);
  } else {
    offered_ = s;
  }
}

void ConnectionCore::refuse_streams() {
  // Shuts down each queued stream with application error code 0 and leaves the queue empty.
  for (int64_t id : std::exchange(refuse_, {})) {
    ngtcp2_conn_shutdown_stream(conn_, id, 0);
  }
}

void ConnectionCore::deliver(StreamCore& s, const uint8_t* data, std::size_t len) {
  // A reader already waiting takes the bytes straight from the packet.
  std::size_t n = 0;
  // The fast path runs only when nothing is already buffered, which keeps byte order, and when the
  // reader asked for at least one byte. E.g. 1200 bytes arriving for a 1000-byte read: 1000 are
  // copied and credited, and 200 go to rx.
  if (s.read && s.rx_head == s.rx.size() && s.read->io.total > 0 && len > 0) {
    n = copy_out(s.read->io, data, len);
    // Flow-control credit goes back only while the read side is open.
    if (!s.read_shut) {
      ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      request_flush();
    }
    auto done = std::move(s.read->done);
    s.read.reset();
    reader_woken_ = true;
    done->post({}, n);
  }
  // With the reader already completed, serve_read returns at once and the remainder waits for the
  // next read.
  s.rx.insert(s.rx.end(), data + n, data + len);
  serve_read(s);
}

// Completes the pending read with buffered bytes first, then eof once FIN has arrived and the
// buffer is empty, then a stored error; otherwise the read stays pending. A zero-length read
// completes at once with 0.
void ConnectionCore::serve_read(StreamCore& s) {
  if (!s.read) return;
  PendingIo& op = *s.read;
  const std::size_t avail = s.rx.size() - s.rx_head;
  std::error_code ec;
  std::size_t n = 0;
  if (op.io.total == 0) {
    // Nothing asked, nothing to wait for.
  } else if (avail > 0) {
    n = copy_out(op.io, s.rx.data() + s.rx_head, avail);
    s.rx_head += n;
    // rx is consumed from rx_head. It is cleared when drained, and compacted only when at least
    // 65536 consumed bytes make up half of it or more; e.g. a head of 70000 in 120000 bytes
    // compacts, but 70000 in 200000 does not.
    if (s.rx_head == s.rx.size()) {
      s.rx.clear();
      s.rx_head = 0;
    } else if (s.rx_head >= 65536 && s.rx_head * 2 >= s.rx.size()) {
      s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_head));
      s.rx_head = 0;
    }
    // Reading is what returns flow-control credit to the peer.
    if (conn_ != nullptr && !s.read_shut) {
      ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      request_flush();
    }
  } else if (s.fin_received) {
    ec = asio::error::eof;
  } else if (s.rx_error) {
    ec = s.rx_error;
  } else {
    return;
  }
  auto done = std::move(op.done);
  s.read.reset();
  reader_woken_ = true;
  done->post(ec, n);
}

// Completes the pending write with a stored error, with broken_pipe after FIN was requested, or by
// copying what fits in the shared send window. A full window leaves the write pending until
// acknowledgements retry it, and a zero-length write completes at once with 0.
void ConnectionCore::serve_write(StreamCore& s) {
  if (!s.write) return;
  PendingIo& op = *s.write;
  std::error_code ec;
  std::size_t n = 0;
  if (s.tx_error) {
    ec = s.tx_error;
  } else if (s.fin_requested) {
    ec = asio::error::broken_pipe;
  } else if (op.io.total > 0) {
    // The room is shared by all streams; e.g. a send_window_ of 65536 with 60000 buffered lets a
    // 10000-byte write queue 5536 bytes and complete with that short count.
    const uint64_t room = send_window_ > tx_buffered_ ? send_window_ - tx_buffered_ : 0;
    if (room == 0) return;
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(room, op.io.total));
    for (std::size_t i = 0; i < op.io.count && n < want; ++i) {
      const std::size_t k = std::min(op.io.bufs[i].size(), want - n);
      s.tx.append(static_cast<const uint8_t*>(op.io.bufs[i].data()), k);
      n += k;
    }
    // tx_buffered_ drops again in acked_stream_data_offset and stream_close.
    tx_buffered_ += n;
    request_flush();
  }
  auto done = std::move(op.done);
  s.write.reset();
  done->post(ec, n);
}

}  // namespace vorn_common::quic_detail

// One QUIC connection at work on its strand: datagrams in, packets out,
// timers, and the ways a connection ends.
#include "common/quic_core.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace vorn_common::quic_detail {
namespace {

constexpr log::Target kLog("vorn_common::quic_endpoint");

// Batches per flush before incoming acknowledgements get a turn.
constexpr int kMaxBatchesPerFlush = 4;

// One buffer per thread of kMaxTxBatch slots of kTxSlot bytes each (64 × 2048 = 131072 bytes), so
// packet i of a batch is written at offset i × 2048. Each flush on a thread reuses the same
// memory, so send_batch must copy any packets the socket did not take.
uint8_t* tx_arena() {
  thread_local std::unique_ptr<uint8_t[]> arena(new uint8_t[kMaxTxBatch * kTxSlot]);
  return arena.get();
}

}  // namespace

// Runs on the driver's thread under inbox_mu_. Example: limit 4096, 3000 bytes queued and a
// 1200-byte datagram gives 4200 > 4096, so it is dropped. While the connection still counts as
// incoming, its bytes are also reserved from the endpoint's shared budget; drain_inbox releases
// them.
bool ConnectionCore::enqueue(ByteView datagram, const SocketAddr& from) {
  std::lock_guard lock(inbox_mu_);
  if (inbox_data_.size() + datagram.size() > inbox_limit_) return false;
  if (incoming_.load(std::memory_order_relaxed)) {
    if (!ep_->reserve_incoming(datagram.size())) return false;
    inbox_reserved_ += datagram.size();
  }
  // The offset is taken before the bytes are appended, so it points at where this datagram will
  // start in inbox_data_.
  inbox_entries_.push_back({inbox_data_.size(), datagram.size(), from});
  inbox_data_.insert(inbox_data_.end(), datagram.begin(), datagram.end());
  // Only the first datagram since the last drain schedules one. Later ones ride along in the same
  // batch.
  if (!inbox_scheduled_) {
    inbox_scheduled_ = true;
    // Runs when the driver has taken in the whole batch, on its thread.
    asio::defer(strand_, [self = shared_from_this()] { self->drain_inbox(); });
  }
  return true;
}

// Swaps the inbox with the rx buffers under the lock, so the driver can keep queueing while
// packets are read. Clearing inbox_scheduled_ under the same lock means a datagram arriving after
// the swap schedules a fresh drain.
void ConnectionCore::drain_inbox() {
  std::size_t reserved = 0;
  {
    std::lock_guard lock(inbox_mu_);
    std::swap(inbox_data_, rx_data_);
    std::swap(inbox_entries_, rx_entries_);
    inbox_scheduled_ = false;
    reserved = std::exchange(inbox_reserved_, 0);
  }
  // The reservation is returned outside the lock, even if the connection is gone by now.
  if (reserved != 0) ep_->release_incoming(reserved);
  // Cleared here so that after the loop it reflects only this batch.
  reader_woken_ = false;
  // While set, any request_flush made while reading only sets flush_wanted_. The single after_io
  // below, or the owed flush, covers it.
  flush_inline_ = true;
  for (const auto& e : rx_entries_) {
    // A packet may have ended the connection; conn_ is then deleted, so the rest of the batch is
    // skipped.
    if (state_ == State::Gone) break;
    read_packet(rx_data_.data() + e.offset, e.len, e.from, now_ts());
  }
  flush_inline_ = false;
  flush_wanted_ = false;
  rx_data_.clear();
  rx_entries_.clear();
  if (reader_woken_ && state_ != State::Gone) {
    // The reader these datagrams woke runs next on this thread, and what it
    // hands on (a packet for the TUN device) must not wait behind our
    // acknowledgements: they go out with its next read, or right after it
    // at the latest (settle_owed_flush).
    flush_owed_ = true;
  } else {
    after_io();
  }
}

// If after_io already ran in between, flush_owed_ is false and this does nothing.
void ConnectionCore::settle_owed_flush() {
  // Joins the strand's queue behind the reader's next request when it made
  // one, so it costs no extra hand-off.
  asio::defer(strand_, [self = shared_from_this()] {
    if (self->flush_owed_) self->after_io();
  });
}

void after_reader(const std::shared_ptr<ConnectionCore>& conn) { conn->settle_owed_flush(); }

void ConnectionCore::read_packet(const uint8_t* data, std::size_t len, const SocketAddr& from,
                                 ngtcp2_tstamp ts) {
  // While closing, replies go out on the 1st, 2nd, 4th, 8th… packet received. For example, count 3
  // is below the next mark of 4, so no reply is sent.
  if (state_ == State::Closing) {
    // Answer with our CONNECTION_CLOSE, ever less often.
    if (++close_rx_count_ >= close_next_reply_) {
      close_next_reply_ *= 2;
      const SendItem item{close_to_, close_pkt_};
      ep_->socket()->try_send({&item, 1});
    }
    return;
  }
  // Draining and Gone connections ignore every packet.
  if (state_ != State::Handshaking && state_ != State::Established) return;

  // Copied because make_path takes non-const references.
  SocketAddr remote = from;
  const ngtcp2_path path = make_path(local_, remote);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
  if (rv == 0) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    // The peer closed or reset the connection: enter draining without sending anything.
    case NGTCP2_ERR_DRAINING:
      enter_draining();
      return;
    case NGTCP2_ERR_DROP_CONN:
    // These end the connection at once, with no CONNECTION_CLOSE sent.
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      terminate(error_info(rv));
      return;
    case NGTCP2_ERR_CRYPTO: {
      // The TLS alert goes into the close frame. A pinned-certificate mismatch replaces the
      // generic reason text.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      QuicCloseInfo info = error_info(rv);
      if (pin_mismatch_) info.reason = "server certificate does not match the pinned certificate";
      start_closing(ccerr, std::move(info));
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      start_closing(ccerr, error_info(rv));
      return;
  }
}

// flush_owed_ is cleared first because this call is the flush that was owed.
void ConnectionCore::after_io() {
  flush_owed_ = false;
  const auto open = [this] { return state_ == State::Handshaking || state_ == State::Established; };
  if (open()) {
    refuse_streams();
    flush();
    // Deadlines that passed while we worked, most often the pacing mark of
    // the packets just sent, are handled here instead of through the timer.
    for (int round = 0; round < 3 && open() && !tx_blocked_; ++round) {
      const ngtcp2_tstamp ts = now_ts();
      if (ngtcp2_conn_get_expiry(conn_) > ts || !expire(ts)) break;
      flush();
    }
    if (open()) maybe_close_idle_handles();
  }
  // Also runs while Closing or Draining, where arm_timer uses close_deadline_.
  if (state_ != State::Gone) {
    update_remote();
    arm_timer();
  }
}

void ConnectionCore::kick() {
  asio::post(strand_, [self = shared_from_this()] { self->after_io(); });
}

void ConnectionCore::request_flush() {
  if (flush_inline_) {
    flush_wanted_ = true;
    return;
  }
  // flush_scheduled_ coalesces requests, so at most one posted after_io is pending.
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->after_io();
  });
}

// streams_ is ordered by id, so the lowest-numbered ready stream is offered first for every
// packet.
std::shared_ptr<StreamCore> ConnectionCore::pick_stream() {
  for (auto& [id, s] : streams_) {
    if (!s->blocked && s->has_unsent()) return s;
  }
  return nullptr;
}

void ConnectionCore::flush() {
  // While tx_blocked_, packets waiting in pending_tx_ must go out before any new ones.
  if (conn_ == nullptr || tx_blocked_) return;
  // blocked means blocked for one flush only, so every stream gets another chance now.
  for (auto& [id, s] : streams_) s->blocked = false;
  uint8_t* arena = tx_arena();
  std::array<SendItem, kMaxTxBatch> items;
  const ngtcp2_tstamp ts = now_ts();

  for (int batch = 0; batch < kMaxBatchesPerFlush; ++batch) {
    const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // Example: a send quantum of 14400 with a 1200-byte path max gives 12 packets. A quantum of
    // 600 gives 0, which is clamped to 1.
    const std::size_t max_pkts =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / path_max, 1, kMaxTxBatch);
    std::size_t count = 0;
    bool idle = false;
    while (count < max_pkts) {
      uint8_t* dest = arena + count * kTxSlot;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize nwrite = 0;
      // Keeps filling the current packet from streams until ngtcp2 returns a finished packet,
      // nothing, or an error.
      for (;;) {
        auto s = pick_stream();
        std::array<ngtcp2_vec, 16> vec{};
        std::size_t nvec = 0;
        int64_t sid = -1;
        // With MORE, ngtcp2 returns NGTCP2_ERR_WRITE_MORE while the packet still has room, so
        // other streams can share it.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        uint64_t offered = 0;
        if (s) {
          sid = s->id;
          nvec = s->tx.unsent(vec.data(), vec.size());
          for (std::size_t i = 0; i < nvec; ++i) offered += vec[i].len;
          // FIN is set only when the offered vectors cover every unsent byte. If 16 vectors hold
          // only part of the data, FIN waits for a later packet.
          if (s->fin_requested && offered == s->tx.unsent_bytes()) {
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          }
        }
        ngtcp2_ssize ndatalen = -1;
        nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, max_tx_, &ndatalen, flags,
                                           sid, vec.data(), nvec, ts);
        // ndatalen counts the stream bytes that went into the packet. FIN counts as sent only if
        // all offered bytes went in.
        if (s && ndatalen >= 0) {
          s->tx.mark_sent(static_cast<uint64_t>(ndatalen));
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 &&
              static_cast<uint64_t>(ndatalen) == offered) {
            s->fin_sent = true;
          }
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          // Nothing went in although there is room: don't offer it again.
          if (s && ndatalen == 0 && s->has_unsent()) s->blocked = true;
          continue;
        }
        if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
          s->blocked = true;
          continue;
        }
        if (s && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          // Setting tx_error makes has_unsent false, so pick_stream skips the stream. serve_write
          // completes its pending write.
          s->tx_error = asio::error::connection_reset;
          serve_write(*s);
          continue;
        }
        break;
      }
      if (nwrite < 0) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(nwrite),
                                                                 nullptr, 0);
        start_closing(ccerr, error_info(static_cast<int>(nwrite)));
        return;
      }
      // Nothing left to send, so this batch is the last one.
      if (nwrite == 0) {
        idle = true;
        break;
      }
      items[count++] = {to_socket_addr(ps.path.remote),
                        ByteView(dest, static_cast<std::size_t>(nwrite))};
    }
    // An empty batch counts as fully sent.
    const bool all_sent = count == 0 || send_batch({items.data(), count});
    // Tells ngtcp2 when this batch left, for its pacing.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (!all_sent || idle) return;
  }
  // More may be ready; let queued datagrams (acknowledgements) in first.
  request_flush();
}

// The tail the socket refused is copied out of the shared arena. tx_blocked_ then stops flush
// until wait_writable has resent it.
bool ConnectionCore::send_batch(std::span<const SendItem> items) {
  const std::size_t sent = ep_->socket()->try_send(items);
  if (sent >= items.size()) return true;
  for (std::size_t i = sent; i < items.size(); ++i) {
    pending_tx_.push_back({pending_data_.size(), items[i].data.size(), items[i].to});
    pending_data_.insert(pending_data_.end(), items[i].data.begin(), items[i].data.end());
  }
  tx_blocked_ = true;
  wait_writable();
  return false;
}

void ConnectionCore::wait_writable() {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self]() -> asio::awaitable<void> {
        try {
          // The coroutine holds self, so the connection stays alive while it waits.
          co_await self->ep_->socket()->wait_writable();
        } catch (const std::exception&) {
          // Retried below all the same; a dead socket fails the next send.
        }
        std::vector<SendItem> items;
        items.reserve(self->pending_tx_.size());
        for (const auto& p : self->pending_tx_) {
          items.push_back({p.to, ByteView(self->pending_data_.data() + p.offset, p.len)});
        }
        const std::size_t sent = self->ep_->socket()->try_send(items);
        if (sent < items.size()) {
          // Only the entries are dropped. pending_data_ keeps its bytes, so the offsets of the
          // remaining entries stay valid.
          self->pending_tx_.erase(self->pending_tx_.begin(),
                                  self->pending_tx_.begin() + static_cast<std::ptrdiff_t>(sent));
          self->wait_writable();
          co_return;
        }
        self->pending_tx_.clear();
        self->pending_data_.clear();
        // Sending is unblocked, and after_io resumes normal flushing.
        self->tx_blocked_ = false;
        self->after_io();
      },
      asio::detached);
}

// UINT64_MAX means no deadline; a timer already set is then cancelled. Each new arming bumps
// timer_gen_, so a stale completion that was already queued is ignored by on_timer.
void ConnectionCore::arm_timer() {
  ngtcp2_tstamp expiry = UINT64_MAX;
  if (state_ == State::Closing || state_ == State::Draining) {
    expiry = close_deadline_;
  } else if (conn_ != nullptr) {
    expiry = ngtcp2_conn_get_expiry(conn_);
  }
  if (expiry == UINT64_MAX) {
    if (timer_at_ != UINT64_MAX) {
      timer_at_ = UINT64_MAX;
      ++timer_gen_;
      timer_.cancel();
    }
    return;
  }
  // An earlier wake-up is already set; it re-arms for this one.
  if (timer_at_ <= expiry) return;
  timer_at_ = expiry;
  const uint64_t gen = ++timer_gen_;
  // Expiry is in nanoseconds since the steady_clock epoch, the same scale as now_ts.
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this(), gen](std::error_code ec) {
    if (!ec) self->on_timer(gen);
  });
}

void ConnectionCore::on_timer(uint64_t gen) {
  if (gen != timer_gen_) return;
  // Cleared so that arm_timer will set the next wake-up.
  timer_at_ = UINT64_MAX;
  const ngtcp2_tstamp ts = now_ts();
  switch (state_) {
    case State::Gone:
      return;
    case State::Closing:
    case State::Draining:
      if (ts >= close_deadline_) {
        // set_closed already ran when closing or draining began, so close_info() holds a value
        // here.
        terminate(*close_info());
      } else {
        arm_timer();
      }
      return;
    default:
      break;
  }
  if (expire(ts)) after_io();
}

bool ConnectionCore::expire(ngtcp2_tstamp ts) {
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == 0) return true;
  // Idle and handshake timeouts end the connection silently. Any other error sends a
  // CONNECTION_CLOSE.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    terminate({QuicCloseInfo::Kind::IdleTimeout, false, 0, {}});
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate({QuicCloseInfo::Kind::HandshakeTimeout, false, 0, {}});
  } else {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    start_closing(ccerr, error_info(rv));
  }
  return false;
}

void ConnectionCore::start_closing(const ngtcp2_connection_close_error& ccerr, QuicCloseInfo info) {
  // Only open connections start closing, so repeated calls are ignored.
  if (state_ != State::Handshaking && state_ != State::Established) return;
  std::array<uint8_t, kTxSlot> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                            max_tx_, &ccerr, now_ts());
  // set_closed runs before any packet is sent, so waiters and streams learn of the end at once.
  set_closed(std::move(info));
  if (n <= 0) {
    terminate(*close_info());
    return;
  }
  // The packet is kept so that read_packet can repeat it to the peer.
  close_pkt_.assign(buf.data(), buf.data() + n);
  close_to_ = to_socket_addr(ps.path.remote);
  const SendItem item{close_to_, close_pkt_};
  ep_->socket()->try_send({&item, 1});
  if (ep_->closed()) {
    // Nothing is received any more, so there is nobody to answer.
    terminate(*close_info());
    return;
  }
  state_ = State::Closing;
  // Example: a PTO of 100 ms gives a 300 ms closing period before terminate.
  close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer();
}

void ConnectionCore::enter_draining() {
  QuicCloseInfo info;
  // Otherwise the peer's CONNECTION_CLOSE supplies the kind, code and reason. Nothing is sent
  // while draining.
  if (stateless_reset_) {
    info.kind = QuicCloseInfo::Kind::StatelessReset;
  } else {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn_, &ce);
    info.kind = QuicCloseInfo::Kind::PeerClose;
    info.application = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    info.error_code = ce.error_code;
    if (ce.reason != nullptr) info.reason.assign(reinterpret_cast<char*>(ce.reason), ce.reasonlen);
  }
  set_closed(std::move(info));
  state_ = State::Draining;
  close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer();
}

void ConnectionCore::terminate(QuicCloseInfo info) {
  // Returns at once if already Gone. Bumping timer_gen_ voids any timer handler already queued.
  if (state_ == State::Gone) return;
  // Runs before streams_ is cleared, so fail_streams still reaches every stream.
  set_closed(std::move(info));
  state_ = State::Gone;
  ++timer_gen_;
  timer_at_ = UINT64_MAX;
  timer_.cancel();
  // exchange makes sure the endpoint's incoming count is released only once.
  if (incoming_.exchange(false)) ep_->incoming_done();
  streams_.clear();
  offered_.reset();
  pending_tx_.clear();
  pending_data_.clear();
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (tls_ != nullptr) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
  // May release the endpoint's last reference to us; the caller holds one.
  ep_->unregister_all(this);
}

void ConnectionCore::set_closed(QuicCloseInfo info) {
  {
    std::lock_guard lock(info_mu_);
    // The first close info wins. A later terminate keeps the reason that start_closing or
    // enter_draining recorded.
    if (close_info_) return;
    close_info_ = info;
  }
  kLog.debug("QUIC connection with {} ended: {}", to_string(remote_address()), info.to_string());
  fail_streams(asio::error::connection_aborted);
  for (auto& w : std::exchange(handshake_waiters_, {})) {
    // Waiters succeed if the handshake had finished, otherwise they fail with the close reason.
    w->post(handshake_done_ ? Status{} : Status(fail(info.to_string())));
  }
  if (accept_waiter_) std::exchange(accept_waiter_, nullptr)->post(nullptr);
  for (auto& w : std::exchange(closed_waiters_, {})) w->post(info);
}

void ConnectionCore::fail_streams(std::error_code ec) {
  // Errors already recorded are kept. The offered stream is only marked, because it has no pending
  // reads or writes to serve.
  for (auto& [id, s] : streams_) {
    if (!s->rx_error) s->rx_error = ec;
    if (!s->tx_error) s->tx_error = ec;
    serve_read(*s);
    serve_write(*s);
  }
  if (offered_) {
    if (!offered_->rx_error) offered_->rx_error = ec;
    if (!offered_->tx_error) offered_->tx_error = ec;
  }
}

void ConnectionCore::maybe_close_idle_handles() {
  if (!close_when_drained_) return;
  // A finished stream leaves the map only once ngtcp2 has seen its FIN
  // acknowledged (the peer answers our STOP_SENDING, so its side ends too);
  // closing before that could lose the FIN.
  for (const auto& [id, s] : streams_) {
    // Streams that failed to send do not hold the connection open.
    if (s->tx_error) continue;
    if (s->fin_requested || s->tx.unacked_bytes() > 0) return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  // Closes with application error code 0 once no live stream has a FIN still in its map entry or
  // unacknowledged bytes.
  start_closing(ccerr, {QuicCloseInfo::Kind::LocalClose, true, 0, {}});
}

void ConnectionCore::update_remote() {
  if (conn_ == nullptr) return;
  const SocketAddr now = to_socket_addr(ngtcp2_conn_get_path(conn_)->remote);
  // remote_ is read from other threads through remote_address, so it is written only under
  // info_mu_.
  std::lock_guard lock(info_mu_);
  if (now != remote_) remote_ = now;
}

SocketAddr ConnectionCore::remote_address() const {
  std::lock_guard lock(info_mu_);
  return remote_;
}

std::optional<QuicCloseInfo> ConnectionCore::close_info() const {
  std::lock_guard lock(info_mu_);
  return close_info_;
}

}  // namespace vorn_common::quic_detail

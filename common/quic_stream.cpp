// Streams: the send buffer, the application's read/write operations and the
// stream-level requests that hop onto the connection's strand.
#include "common/quic_core.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace vorn_common {
namespace quic_detail {

// Copies n bytes to the end, a chunk at a time. A byte's chunk index is its distance from base_
// divided by kChunk. Reaching one past the last chunk reuses a spare or allocates a new one.
void TxBuffer::append(const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const uint64_t pos = end_ - base_;
    const std::size_t idx = static_cast<std::size_t>(pos / kChunk);
    const std::size_t off = static_cast<std::size_t>(pos % kChunk);
    if (idx == chunks_.size()) {
      if (spare_.empty()) {
        chunks_.emplace_back(new uint8_t[kChunk]);  // no zero-fill: every byte is written first
      } else {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    const std::size_t k = std::min(n, kChunk - off);
    std::memcpy(chunks_[idx].get() + off, p, k);
    p += k;
    n -= k;
    end_ += k;
  }
}

// Lists the bytes from sent_ to end_ as at most max vectors, one per contiguous piece of a chunk,
// without moving sent_. Returns how many were filled, 0 once everything has been sent.
std::size_t TxBuffer::unsent(ngtcp2_vec* out, std::size_t max) const {
  uint64_t pos = sent_;
  std::size_t k = 0;
  while (pos < end_ && k < max) {
    const std::size_t idx = static_cast<std::size_t>((pos - base_) / kChunk);
    const std::size_t off = static_cast<std::size_t>((pos - base_) % kChunk);
    const std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(kChunk - off, end_ - pos));
    out[k++] = {chunks_[idx].get() + off, len};
    pos += len;
  }
  return k;
}

uint64_t TxBuffer::ack(uint64_t offset, uint64_t len) {
  // Acknowledgement is treated as a prefix: acked_ moves to the end of the reported range only if
  // that lies further on, clamped to end_. E.g. acked_ 100 and ack(50, 100) give upto 150 and free
  // 50; repeating that ack frees 0.
  const uint64_t upto = std::min(std::max(acked_, offset + len), end_);
  const uint64_t freed = upto - acked_;
  acked_ = upto;
  // Chunks lying wholly below acked_ are released, with at most kMaxSpare kept for append to
  // reuse. base_ advances with them so offsets stay absolute.
  while (!chunks_.empty() && acked_ >= base_ + kChunk) {
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
    base_ += kChunk;
  }
  return freed;
}

uint64_t TxBuffer::release_all() {
  const uint64_t freed = end_ - acked_;
  chunks_.clear();
  // All offsets meet at end_, so later appends continue at the same stream position; the return is
  // what was still unacknowledged.
  acked_ = sent_ = base_ = end_;
  return freed;
}

void ConnectionCore::stream_io(std::shared_ptr<StreamCore> s, bool read, PendingIo op) {
  // The caller is about to suspend until this completes: run it on the
  // caller's thread next rather than waking another.
  asio::defer(strand_,
              [self = shared_from_this(), s = std::move(s), read, op = std::move(op)]() mutable {
                auto& slot = read ? s->read : s->write;
                // Each stream allows one outstanding read and one write. A second one fails with
                // in_progress and the pending one is kept.
                if (slot) {
                  op.done->post(asio::error::in_progress, 0);
                  return;
                }
                slot = std::move(op);
                // What was written leaves now; credit a read returns goes
                // out with the acknowledgements that are due.
                self->with_inline_flush([&] {
                  if (read) {
                    self->serve_read(*s);
                  } else {
                    self->serve_write(*s);
                  }
                });
              });
}

void ConnectionCore::cancel_io(std::shared_ptr<StreamCore> s, bool read, uint64_t op) {
  asio::post(strand_, [s = std::move(s), read, op] {
    auto& slot = read ? s->read : s->write;
    // A stale cancel, for an operation that already completed or was replaced, finds an empty slot
    // or a different op number and does nothing.
    if (!slot || slot->op != op) return;
    // The slot is emptied before the completion is posted, so the stream is free for the next
    // operation when the caller resumes.
    auto done = std::move(slot->done);
    slot.reset();
    done->post(asio::error::operation_aborted, 0);
  });
}

void ConnectionCore::stream_finish(std::shared_ptr<StreamCore> s) {
  asio::post(strand_, [self = shared_from_this(), s = std::move(s)] {
    // Repeated calls do nothing.
    if (s->fin_requested) return;
    s->fin_requested = true;
    self->serve_write(*s);
    self->request_flush();
  });
}

void ConnectionCore::stream_reset(std::shared_ptr<StreamCore> s, uint64_t app_error_code) {
  asio::post(strand_, [self = shared_from_this(), s = std::move(s), app_error_code] {
    // With no live connection the ngtcp2 calls are skipped, but the local state is still shut
    // down.
    if (self->conn_ != nullptr && !s->read_shut) {
      ngtcp2_conn_shutdown_stream(self->conn_, s->id, app_error_code);
      // Bytes we buffered but nobody will read still hold connection credit.
      ngtcp2_conn_extend_max_offset(self->conn_, s->rx.size() - s->rx_head);
    }
    s->read_shut = true;
    s->rx.clear();
    s->rx_head = 0;
    // An error already recorded on either side is kept; otherwise both sides get shut_down, and
    // serve_read and serve_write then run against that state.
    if (!s->rx_error) s->rx_error = asio::error::shut_down;
    if (!s->tx_error) s->tx_error = asio::error::shut_down;
    self->serve_read(*s);
    self->serve_write(*s);
    self->request_flush();
  });
}

void ConnectionCore::stream_dropped(std::shared_ptr<StreamCore> s) {
  asio::post(strand_, [self = shared_from_this(), s = std::move(s)] {
    // Like closing a socket: what was written still goes out, with FIN, and
    // the peer is told that nobody reads any more.
    if (!s->fin_requested && !s->tx_error) s->fin_requested = true;
    // The peer is told to stop sending only if the read side is still open: not shut, not
    // finished, not failed.
    if (self->conn_ != nullptr && !s->read_shut && !s->fin_received && !s->rx_error) {
      ngtcp2_conn_shutdown_stream_read(self->conn_, s->id, 0);
      ngtcp2_conn_extend_max_offset(self->conn_, s->rx.size() - s->rx_head);
    }
    s->read_shut = true;
    s->rx.clear();
    s->rx_head = 0;
    // Pending operations complete with operation_aborted; std::exchange empties each slot before
    // its completion is posted.
    for (auto* slot : {&s->read, &s->write}) {
      if (*slot) std::exchange(*slot, std::nullopt)->done->post(asio::error::operation_aborted, 0);
    }
    self->request_flush();
  });
}

void ConnectionCore::async_accept_stream(Done<std::shared_ptr<StreamCore>> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
    // An offered stream is handed over and the slot cleared. If none is offered, a closed
    // connection or an accept already waiting gets nullptr, so at most one waiter is stored.
    if (self->offered_) {
      done->post(std::exchange(self->offered_, nullptr));
    } else if (self->close_info() || self->accept_waiter_) {
      done->post(nullptr);
    } else {
      self->accept_waiter_ = std::move(done);
    }
  });
}

void ConnectionCore::async_open_stream(Done<Result<std::shared_ptr<StreamCore>>> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
    using R = Result<std::shared_ptr<StreamCore>>;
    if (self->conn_ == nullptr || self->state_ != State::Established) {
      done->post(R(fail("QUIC connection is not open")));
      return;
    }
    int64_t id = -1;
    if (int rv = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr); rv != 0) {
      done->post(R(fail(fmt::format("Cannot open a QUIC stream: {}", ngtcp2_strerror(rv)))));
      return;
    }
    auto s = std::make_shared<StreamCore>(id);
    self->streams_[id] = s;
    // ngtcp2 holds only a raw pointer; the shared_ptr in streams_ keeps the stream alive.
    ngtcp2_conn_set_stream_user_data(self->conn_, id, s.get());
    done->post(R(s));
  });
}

}  // namespace quic_detail

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn,
                       std::shared_ptr<quic_detail::ConnectionCore> conn_core,
                       std::shared_ptr<quic_detail::StreamCore> core, asio::any_io_executor ex,
                       int64_t id)
    : conn_(std::move(conn)),
      conn_core_(std::move(conn_core)),
      core_(std::move(core)),
      ex_(std::move(ex)),
      id_(id) {}

QuicStream::~QuicStream() { conn_core_->stream_dropped(core_); }

void QuicStream::submit(bool read, const quic_detail::IoBuffers& io, uint64_t op,
                        std::unique_ptr<quic_detail::IoCompletion> done) {
  conn_core_->stream_io(core_, read, quic_detail::PendingIo{io, op, std::move(done)});
}

void QuicStream::CancelOp::operator()(asio::cancellation_type) {
  // Both are weak: if the stream or the connection is already gone, cancelling does nothing.
  auto s = stream.lock();
  auto c = conn.lock();
  if (s && c) c->cancel_io(std::move(s), read, op);
}

void QuicStream::finish() { conn_core_->stream_finish(core_); }

void QuicStream::reset(uint64_t app_error_code) { conn_core_->stream_reset(core_, app_error_code); }

}  // namespace vorn_common

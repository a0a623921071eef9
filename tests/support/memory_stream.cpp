/*
 * Implements the two directions behind a MemoryStream pair: each Pipe holds the bytes one end
 * wrote for the other, its eof, abort and injected-error flags, and at most one parked read. A
 * read first tries to fill from the pipe; if nothing can complete it, the completion is parked
 * with its id, and a later write, close or flag change completes it through wake. Completions are
 * posted only after the pipe mutex is released, so a handler that starts the next read does not
 * block on it.
 */
#include "tests/support/memory_stream.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include <asio/error.hpp>

namespace vorn_test {
namespace memory_stream_detail {

// One direction of the stream.
struct Pipe {
  std::mutex mutex;
  std::deque<uint8_t> bytes;
  bool eof = false;
  bool aborted = false;  // the reading end is gone
  std::error_code read_error;
  std::error_code write_error;
  // Largest number of bytes a single read hands out; the maximum value means no limit.
  std::size_t chunk = std::numeric_limits<std::size_t>::max();

  // The parked read, if any.
  std::unique_ptr<Completion> reader;
  asio::mutable_buffer target;
  // reader_id tells cancel_read whether the parked read is still the one its slot belongs to;
  // last_id numbers reads from 1 upward.
  uint64_t reader_id = 0;
  uint64_t last_id = 0;

  // Called with the mutex held. True when `op` can complete now, with the
  // results stored in ec / n.
  bool try_fill(asio::mutable_buffer buf, std::error_code& ec, std::size_t& n) {
    ec = {};
    n = 0;
    // Abort is checked first, so a closed reading end fails even with bytes still buffered.
    if (aborted) {
      ec = asio::error::operation_aborted;
      return true;
    }
    // Buffered bytes come before an injected error or eof, so both show only once the pipe is
    // drained: 5 bytes, chunk 2 and a 10-byte buffer give reads of 2, 2 and 1, then eof if the
    // writer has shut down.
    if (!bytes.empty()) {
      n = std::min({buf.size(), bytes.size(), chunk});
      auto* p = static_cast<uint8_t*>(buf.data());
      std::copy_n(bytes.begin(), n, p);
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      return true;
    }
    if (read_error) {
      ec = read_error;
      return true;
    }
    if (eof) {
      ec = asio::error::eof;
      return true;
    }
    // A zero-size buffer completes at once with 0 bytes; otherwise false means the read has to
    // park.
    return buf.size() == 0;
  }

  // With the mutex held: the parked read, detached, if it can complete now.
  std::unique_ptr<Completion> wake(std::error_code& ec, std::size_t& n) {
    // Moving the completion out of the pipe leaves the slot free for the next read and ensures
    // this one is posted once.
    if (!reader || !try_fill(target, ec, n)) return nullptr;
    return std::move(reader);
  }
};

uint64_t EndState::next_read_id() {
  std::lock_guard lock(in->mutex);
  return ++in->last_id;
}

void EndState::start_read(uint64_t id, asio::mutable_buffer buf, std::unique_ptr<Completion> op) {
  std::error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard lock(in->mutex);
    // A second read while one is parked fails with in_progress rather than replacing it.
    if (in->reader) {
      ec = asio::error::in_progress;
    } else if (!in->try_fill(buf, ec, n)) {
      in->reader = std::move(op);
      in->target = buf;
      in->reader_id = id;
      return;
    }
  }
  op->post(ec, n);
}

void EndState::cancel_read(uint64_t id) {
  std::unique_ptr<Completion> op;
  {
    std::lock_guard lock(in->mutex);
    // A cancel whose read has already completed, or whose id belongs to a later read, does
    // nothing.
    if (!in->reader || in->reader_id != id) return;
    op = std::move(in->reader);
  }
  op->post(asio::error::operation_aborted, 0);
}

void EndState::write(std::vector<uint8_t> bytes, std::unique_ptr<Completion> op) {
  std::unique_ptr<Completion> woken;
  std::error_code wec;
  std::size_t wn = 0;
  std::error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard lock(out->mutex);
    // An injected write error takes precedence over a closed peer; on either failure nothing is
    // appended and n stays 0.
    if (out->write_error) {
      ec = out->write_error;
    } else if (out->eof || out->aborted) {
      ec = asio::error::broken_pipe;
    } else {
      // The whole write is accepted at once, so n is the full size; the woken reader gets its own
      // byte count from try_fill.
      out->bytes.insert(out->bytes.end(), bytes.begin(), bytes.end());
      n = bytes.size();
      woken = out->wake(wec, wn);
    }
  }
  if (woken) woken->post(wec, wn);
  op->post(ec, n);
}

void CancelRead::operator()(asio::cancellation_type type) const {
  // The weak end lets a cancellation slot outlive the stream without keeping its state alive.
  if (type == asio::cancellation_type::none) return;
  if (auto s = end.lock()) s->cancel_read(id);
}

namespace {

// Applies `change` to `pipe` and completes its parked read if that lets it.
template <class F>
void update(Pipe& pipe, F change) {
  std::unique_ptr<Completion> woken;
  std::error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard lock(pipe.mutex);
    change(pipe);
    woken = pipe.wake(ec, n);
  }
  if (woken) woken->post(ec, n);
}

}  // namespace
}  // namespace memory_stream_detail

using memory_stream_detail::EndState;
using memory_stream_detail::Pipe;

std::pair<MemoryStream, MemoryStream> MemoryStream::pair(const asio::any_io_executor& ex) {
  auto ab = std::make_shared<Pipe>();
  auto ba = std::make_shared<Pipe>();
  auto a = std::make_shared<EndState>(EndState{ba, ab, ex});
  auto b = std::make_shared<EndState>(EndState{ab, ba, ex});
  return {MemoryStream(std::move(a)), MemoryStream(std::move(b))};
}

MemoryStream& MemoryStream::operator=(MemoryStream&& o) noexcept {
  if (this != &o) {
    // The current end is closed before taking o's state, so its peer sees eof and its own parked
    // read is aborted.
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

MemoryStream::~MemoryStream() { close(); }

void MemoryStream::close() {
  if (!state_) return;
  // Our outgoing pipe gets eof so the peer drains and then reads eof; our incoming pipe is aborted
  // so our parked read fails and the peer's later writes get broken_pipe.
  memory_stream_detail::update(*state_->out, [](Pipe& p) { p.eof = true; });
  memory_stream_detail::update(*state_->in, [](Pipe& p) { p.aborted = true; });
  state_.reset();
}

void MemoryStream::shutdown_write() {
  memory_stream_detail::update(*state_->out, [](Pipe& p) { p.eof = true; });
}

void MemoryWriteHalf::shutdown_write() {
  memory_stream_detail::update(*state_->out, [](Pipe& p) { p.eof = true; });
}

void MemoryStream::set_read_chunk(std::size_t n) {
  // 0 is raised to 1 so every read that finds bytes still delivers at least one.
  memory_stream_detail::update(*state_->in,
                               [n](Pipe& p) { p.chunk = std::max<std::size_t>(n, 1); });
}

void MemoryStream::inject_read_error(std::error_code ec) {
  memory_stream_detail::update(*state_->in, [ec](Pipe& p) { p.read_error = ec; });
}

void MemoryStream::inject_write_error(std::error_code ec) {
  memory_stream_detail::update(*state_->out, [ec](Pipe& p) { p.write_error = ec; });
}

std::size_t MemoryStream::readable() const {
  std::lock_guard lock(state_->in->mutex);
  return state_->in->bytes.size();
}

}  // namespace vorn_test

// An in-memory byte stream for tests: two connected ends, each an Asio
// AsyncReadStream and AsyncWriteStream (async_read_some / async_write_some
// completing with (error_code, size_t), end of stream = asio::error::eof).
//
//   auto [a, b] = vorn_test::MemoryStream::pair(io.get_executor());
//   b.set_read_chunk(1);      // b's reads deliver one byte at a time
//   co_await asio::async_write(a, buf, use_awaitable);
//   a.shutdown_write();       // b reads eof once it has drained the bytes
//
// Ends and their halves may be used from different tasks and threads at once
// (one pending read per end). Writes never wait. Completions are posted to the
// handler's executor; a pending read can be cancelled through its cancellation
// slot (so `read || timer` works) and is aborted when its end is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace vorn_test {

namespace memory_stream_detail {

class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler with these results. Called once.
  virtual void post(std::error_code ec, std::size_t n) = 0;
};

template <class Handler>
class CompletionImpl final : public Completion {
 public:
  // Like Asio's own objects, completes on the stream's executor unless the
  // handler brings one of its own.
  CompletionImpl(Handler h, const asio::any_io_executor& stream_ex)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_, stream_ex),
                           asio::execution::outstanding_work.tracked)) {}

  void post(std::error_code ec, std::size_t n) override {
    auto ex = work_;
    asio::post(ex, [h = std::move(handler_), w = std::move(work_), ec, n]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      h(ec, n);
    });
  }

  Handler& handler() { return handler_; }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, asio::any_io_executor>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

struct Pipe;

// Shared by an end and its halves.
struct EndState {
  std::shared_ptr<Pipe> in;
  std::shared_ptr<Pipe> out;
  asio::any_io_executor ex;

  uint64_t next_read_id();
  void start_read(uint64_t id, asio::mutable_buffer buf, std::unique_ptr<Completion> op);
  void cancel_read(uint64_t id);
  void write(std::vector<uint8_t> bytes, std::unique_ptr<Completion> op);
};

struct CancelRead {
  std::weak_ptr<EndState> end;
  uint64_t id;
  void operator()(asio::cancellation_type type) const;
};

template <class Buffers>
asio::mutable_buffer first_buffer(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

template <class Buffers>
std::vector<uint8_t> gather(const Buffers& buffers) {
  std::vector<uint8_t> out(asio::buffer_size(buffers));
  asio::buffer_copy(asio::buffer(out), buffers);
  return out;
}

// Shared read/write surface of ends and halves.
class Base {
 public:
  using executor_type = asio::any_io_executor;
  executor_type get_executor() const { return state_->ex; }

 protected:
  Base() = default;
  explicit Base(std::shared_ptr<EndState> s) : state_(std::move(s)) {}

  template <class MutableBufferSequence, class Token>
  auto read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [state = state_](auto handler, asio::mutable_buffer buf) {
          using H = std::decay_t<decltype(handler)>;
          auto op = std::make_unique<CompletionImpl<H>>(std::move(handler), state->ex);
          uint64_t id = state->next_read_id();
          auto slot = asio::get_associated_cancellation_slot(op->handler());
          if (slot.is_connected()) slot.template emplace<CancelRead>(CancelRead{state, id});
          state->start_read(id, buf, std::move(op));
        },
        token, first_buffer(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [state = state_](auto handler, std::vector<uint8_t> bytes) {
          using H = std::decay_t<decltype(handler)>;
          state->write(std::move(bytes),
                       std::make_unique<CompletionImpl<H>>(std::move(handler), state->ex));
        },
        token, gather(buffers));
  }

  std::shared_ptr<EndState> state_;
};

}  // namespace memory_stream_detail

class MemoryReadHalf : public memory_stream_detail::Base {
 public:
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return read_some(buffers, std::forward<Token>(token));
  }

 private:
  friend class MemoryStream;
  using Base::Base;
};

class MemoryWriteHalf : public memory_stream_detail::Base {
 public:
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return write_some(buffers, std::forward<Token>(token));
  }
  // The peer reads eof once it has drained what was written.
  void shutdown_write();

 private:
  friend class MemoryStream;
  using Base::Base;
};

class MemoryStream : public memory_stream_detail::Base {
 public:
  // Two connected ends: what one writes, the other reads.
  static std::pair<MemoryStream, MemoryStream> pair(const asio::any_io_executor& ex);

  MemoryStream(MemoryStream&&) noexcept = default;
  MemoryStream& operator=(MemoryStream&&) noexcept;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  // Closes this end: the peer reads eof after the buffered bytes, and a read
  // pending here completes with operation_aborted.
  ~MemoryStream();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return write_some(buffers, std::forward<Token>(token));
  }

  // Halves share this end and close nothing themselves; keep the end alive
  // while they are used (once it is gone they read operation_aborted and
  // write broken_pipe).
  MemoryReadHalf read_half() const { return MemoryReadHalf(state_); }
  MemoryWriteHalf write_half() const { return MemoryWriteHalf(state_); }

  // The peer reads eof once it has drained what was written.
  void shutdown_write();
  // Each read on this end delivers at most `n` bytes (n >= 1).
  void set_read_chunk(std::size_t n);
  // Once the bytes already written to this end have been read, reads fail
  // with `ec` (it stays).
  void inject_read_error(std::error_code ec);
  // Writes from this end fail with `ec` from now on, writing nothing.
  void inject_write_error(std::error_code ec);
  // Bytes written to this end and not read yet.
  std::size_t readable() const;

 private:
  using Base::Base;
  void close();
};

}  // namespace vorn_test

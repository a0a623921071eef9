// One SSH session channel as an Asio byte stream, and the handle through which
// any task sends data on a channel of an SSH connection.
//
// Incoming channel data reaches the adapter as one queued vector per SSH data
// message; outgoing writes are copied and handed to the connection without
// waiting. The adapter (or its two halves) satisfies AsyncReadStream and
// AsyncWriteStream, so asio::async_read / asio::async_write run on it as on a
// socket. Reads and writes complete through a post to the handler's associated
// executor, never inline. Channel waits cannot be cancelled: never put a read
// of this stream inside `||`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/channel.hpp"
#include "common/packet.hpp"

namespace vorn_common {

// Identifies a channel within one SSH connection (assigned by the connection,
// not the SSH channel number on the wire).
using SshChannelId = uint32_t;

// What other tasks ask of an SSH connection.
struct SshCommand {
  enum class Kind { Data, Close };

  SshCommand(Kind k, SshChannelId ch, Bytes d) : kind(k), channel(ch), data(std::move(d)) {}

  Kind kind;
  SshChannelId channel;
  Bytes data;
};

// Room for this many commands; senders wait beyond it.
inline constexpr std::size_t kSshCommandQueueCapacity = 10;

// Cloneable sender of commands to one SSH connection, usable from any task.
class SshSessionHandle {
 public:
  SshSessionHandle() = default;
  explicit SshSessionHandle(Sender<SshCommand> tx) : tx_(std::move(tx)) {}

  // Queues `data` as channel data, waiting for room in the connection's
  // command queue. False when the connection is gone (the data is dropped).
  asio::awaitable<bool> send_data(SshChannelId channel, Bytes data) const;
  // Closes the channel once the data queued before has been sent.
  asio::awaitable<bool> close_channel(SshChannelId channel) const;

  // True once the connection has ended.
  bool is_closed() const { return tx_.is_closed(); }

 private:
  Sender<SshCommand> tx_;
};

namespace ssh_stream_detail {

class ReadSide : public std::enable_shared_from_this<ReadSide> {
 public:
  // `handle` only keeps the connection from treating the channel as
  // abandoned while this side is still read.
  ReadSide(asio::any_io_executor ex, Receiver<Bytes> rx, SshSessionHandle handle)
      : ex_(std::move(ex)), rx_(std::move(rx)), handle_(std::move(handle)) {}

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [self = shared_from_this()](auto handler, const Buffers& bufs) {
          self->start(std::move(handler), bufs);
        },
        token, buffers);
  }

  const asio::any_io_executor& executor() const { return ex_; }

 private:
  template <class Handler, class Buffers>
  void start(Handler handler, const Buffers& bufs) {
    auto ex = asio::get_associated_executor(handler, ex_);
    std::size_t n = 0;
    if (asio::buffer_size(bufs) != 0) {
      if (!has_leftover()) {
        // Completes on the handler's executor with the next queued vector or
        // the end of the queue.
        rx_.async_receive(
            asio::bind_executor(ex, [self = shared_from_this(), bufs,
                                     h = std::move(handler)](std::optional<Bytes> v) mutable {
              if (!v) return h(std::error_code(asio::error::eof), std::size_t{0});
              // An empty message would read as end of stream; skip it.
              if (v->empty()) return self->start(std::move(h), bufs);
              std::size_t got = self->take(std::move(*v), bufs);
              h(std::error_code(), got);
            }));
        return;
      }
      n = drain_leftover(bufs);
    }
    asio::post(ex, [h = std::move(handler), n]() mutable { h(std::error_code(), n); });
  }

  bool has_leftover() const { return leftover_off_ < leftover_.size(); }

  template <class Buffers>
  std::size_t drain_leftover(const Buffers& bufs) {
    std::size_t n = asio::buffer_copy(
        bufs, asio::buffer(leftover_.data() + leftover_off_, leftover_.size() - leftover_off_));
    leftover_off_ += n;
    if (leftover_off_ == leftover_.size()) {
      leftover_.clear();
      leftover_off_ = 0;
    }
    return n;
  }

  // Copies what fits; keeps the rest (the vector itself, not a copy) for the
  // next reads.
  template <class Buffers>
  std::size_t take(Bytes v, const Buffers& bufs) {
    std::size_t n = asio::buffer_copy(bufs, asio::buffer(v));
    if (n < v.size()) {
      leftover_ = std::move(v);
      leftover_off_ = n;
    }
    return n;
  }

  asio::any_io_executor ex_;
  Receiver<Bytes> rx_;
  SshSessionHandle handle_;
  Bytes leftover_;
  std::size_t leftover_off_ = 0;
};

class WriteSide {
 public:
  // Starts the task that hands this side's writes, in order, to `handle`.
  WriteSide(asio::any_io_executor ex, SshChannelId id, SshSessionHandle handle);

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          std::size_t n = asio::buffer_size(bufs);
          if (n != 0) {
            Bytes copy(n);
            asio::buffer_copy(asio::buffer(copy), bufs);
            // Unbounded: never full. Closed only when the connection is gone,
            // and then the bytes have nowhere to go anyway.
            (void)tx_.try_send(std::move(copy));
          }
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [h = std::move(handler), n]() mutable { h(std::error_code(), n); });
        },
        token, buffers);
  }

  const asio::any_io_executor& executor() const { return ex_; }

 private:
  asio::any_io_executor ex_;
  Sender<Bytes> tx_;
};

}  // namespace ssh_stream_detail

class SshChannelReadHalf {
 public:
  using executor_type = asio::any_io_executor;
  executor_type get_executor() const { return side_->executor(); }

  template <class MutableBuffers, class Token = const asio::use_awaitable_t<>&>
  auto async_read_some(const MutableBuffers& buffers, Token&& token = asio::use_awaitable) {
    return side_->async_read_some(buffers, std::forward<Token>(token));
  }

 private:
  friend class SshChannelAdapter;
  explicit SshChannelReadHalf(std::shared_ptr<ssh_stream_detail::ReadSide> s)
      : side_(std::move(s)) {}
  std::shared_ptr<ssh_stream_detail::ReadSide> side_;
};

class SshChannelWriteHalf {
 public:
  using executor_type = asio::any_io_executor;
  executor_type get_executor() const { return side_->executor(); }

  template <class ConstBuffers, class Token = const asio::use_awaitable_t<>&>
  auto async_write_some(const ConstBuffers& buffers, Token&& token = asio::use_awaitable) {
    return side_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  friend class SshChannelAdapter;
  explicit SshChannelWriteHalf(std::shared_ptr<ssh_stream_detail::WriteSide> s)
      : side_(std::move(s)) {}
  std::shared_ptr<ssh_stream_detail::WriteSide> side_;
};

// Reads deliver at most one queued vector per call (bytes left over from an
// earlier vector first) and end with asio::error::eof once the queue is closed
// and drained. A write always completes at once with its whole length and
// never fails: data written after the connection is gone is lost silently.
// Writes reach the channel in the order of the calls. The read and write
// sides share no state, so the halves can be used by two tasks at once.
// Dropping the adapter leaves the SSH channel open; earlier writes are still
// delivered.
class SshChannelAdapter {
 public:
  using executor_type = asio::any_io_executor;

  // `rx` carries the channel's incoming data; `handle` its connection.
  SshChannelAdapter(asio::any_io_executor ex, SshChannelId id, SshSessionHandle handle,
                    Receiver<Bytes> rx);

  executor_type get_executor() const { return read_.get_executor(); }
  SshChannelId id() const { return id_; }

  template <class MutableBuffers, class Token = const asio::use_awaitable_t<>&>
  auto async_read_some(const MutableBuffers& buffers, Token&& token = asio::use_awaitable) {
    return read_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token = const asio::use_awaitable_t<>&>
  auto async_write_some(const ConstBuffers& buffers, Token&& token = asio::use_awaitable) {
    return write_.async_write_some(buffers, std::forward<Token>(token));
  }

  std::pair<SshChannelReadHalf, SshChannelWriteHalf> split() && {
    return {std::move(read_), std::move(write_)};
  }

 private:
  SshChannelId id_;
  SshChannelReadHalf read_;
  SshChannelWriteHalf write_;
};

}  // namespace vorn_common

// Length-prefixed frames on byte streams: length (2, BE) | payload.
//
// Readers refuse frames above kMaxFrameRead bytes; a zero length ends the
// stream. Works over any Asio AsyncReadStream (a QUIC stream, an SSH channel
// adapter, one half of either).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "common/packet.hpp"
#include "common/result.hpp"

namespace vorn_common {

inline constexpr std::size_t kFrameHeaderSize = 2;
inline constexpr std::size_t kMaxFrameRead = 2048;
inline constexpr std::size_t kMaxFrameWrite = 65535;

// One frame of exactly payload.size() + 2 bytes, one allocation. Refuses
// payloads the length field cannot express (above 65,535 bytes). An empty
// payload gives 00 00, which readers take as the end of the stream.
Result<Packet> frame_packet(ByteView payload);

namespace framing_detail {
void log_zero_length();
void log_oversized(std::size_t len);
// "early eof" for a stream that ended inside a payload, else the system text.
Error read_error(const std::error_code& ec, bool inside_payload);

// What a frame header with length `len` ends in when no payload can follow
// (logged here): the end of the stream for 0, an error above kMaxFrameRead;
// nothing for a length that may be read.
inline std::optional<Result<std::optional<Packet>>> refused_length(std::size_t len) {
  if (len == 0) {
    log_zero_length();
    return Result<std::optional<Packet>>(std::nullopt);
  }
  if (len > kMaxFrameRead) {
    log_oversized(len);
    return Result<std::optional<Packet>>(fail("Oversized packet received"));
  }
  return std::nullopt;
}
}  // namespace framing_detail

// The next frame's payload (1 to 2,048 bytes), nullopt at the end of the
// stream (also when it ends inside a length field, or on a zero length), or an
// error: "Oversized packet received" (the stream is then mid-frame and must not
// be read further), "early eof", or the stream's own error text.
//
// One reader per stream at a time. A call abandoned halfway loses the bytes it
// consumed, so never race it against a timer.
template <class AsyncReadStream>
asio::awaitable<Result<std::optional<Packet>>> read_next_packet(AsyncReadStream& stream) {
  using asio::experimental::as_tuple;
  uint8_t header[kFrameHeaderSize];
  auto [hec, hn] =
      co_await asio::async_read(stream, asio::buffer(header), as_tuple(asio::use_awaitable));
  if (hec == asio::error::eof || (!hec && hn < kFrameHeaderSize)) co_return std::nullopt;
  if (hec) co_return fail(framing_detail::read_error(hec, false));

  const std::size_t len = (std::size_t{header[0]} << 8) | header[1];
  if (auto refused = framing_detail::refused_length(len)) co_return std::move(*refused);

  // Allocated only after the check: a peer can make us hold at most 2 KiB.
  auto payload = std::make_shared_for_overwrite<uint8_t[]>(len);
  auto [pec, pn] = co_await asio::async_read(stream, asio::buffer(payload.get(), len),
                                             as_tuple(asio::use_awaitable));
  if (pec || pn < len) co_return fail(framing_detail::read_error(pec, true));
  co_return std::optional<Packet>(Packet::adopt(std::move(payload), len));
}

// Reads frames like read_next_packet, with the same outcomes and log lines,
// but takes whatever the stream holds in one read and hands the frames in it
// out one at a time: one stream operation for many frames instead of two per
// frame. Bytes read ahead belong to the reader, so one FrameReader is the only
// reader of its stream from start to end.
template <class AsyncReadStream>
class FrameReader {
 public:
  static constexpr std::size_t kBufferSize = 32 * 1024;
  static_assert(kBufferSize >= kFrameHeaderSize + kMaxFrameRead);

  explicit FrameReader(AsyncReadStream& stream) : stream_(stream) {}

  asio::awaitable<Result<std::optional<Packet>>> next() {
    for (;;) {
      const std::size_t avail = tail_ - head_;
      if (avail >= kFrameHeaderSize) {
        const std::size_t len = (std::size_t{buf_[head_]} << 8) | buf_[head_ + 1];
        if (auto refused = framing_detail::refused_length(len)) co_return std::move(*refused);
        if (avail >= kFrameHeaderSize + len) {
          auto packet = Packet::copy(ByteView(buf_.get() + head_ + kFrameHeaderSize, len));
          head_ += kFrameHeaderSize + len;
          co_return std::optional<Packet>(std::move(packet));
        }
      }
      if (error_) {
        if (avail >= kFrameHeaderSize) co_return fail(framing_detail::read_error(error_, true));
        if (error_ == asio::error::eof) co_return std::nullopt;
        co_return fail(framing_detail::read_error(error_, false));
      }
      co_await fill();
    }
  }

 private:
  asio::awaitable<void> fill() {
    if (!buf_) buf_.reset(new uint8_t[kBufferSize]);  // not zeroed: only read bytes are looked at
    if (head_ > 0) {
      std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buf_.get() + tail_, kBufferSize - tail_),
                                         asio::experimental::as_tuple(asio::use_awaitable));
    tail_ += n;
    if (ec) {
      error_ = ec;
    } else if (n == 0) {
      error_ = asio::error::eof;
    }
  }

  AsyncReadStream& stream_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::error_code error_;
};

}  // namespace vorn_common

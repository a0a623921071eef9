// Length-prefixed frames on byte streams: length (2, BE) | payload.
//
// Readers refuse frames above kMaxFrameRead bytes; a zero length ends the
// stream. Works over any Asio AsyncReadStream (a QUIC stream, an SSH channel
// adapter, one half of either).
#pragma once

#include <cstddef>
#include <cstdint>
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
  if (len == 0) {
    framing_detail::log_zero_length();
    co_return std::nullopt;
  }
  if (len > kMaxFrameRead) {
    framing_detail::log_oversized(len);
    co_return fail("Oversized packet received");
  }

  // Allocated only after the check: a peer can make us hold at most 2 KiB.
  auto payload = std::make_shared_for_overwrite<uint8_t[]>(len);
  auto [pec, pn] = co_await asio::async_read(stream, asio::buffer(payload.get(), len),
                                             as_tuple(asio::use_awaitable));
  if (pec || pn < len) co_return fail(framing_detail::read_error(pec, true));
  co_return std::optional<Packet>(Packet::adopt(std::move(payload), len));
}

}  // namespace vorn_common

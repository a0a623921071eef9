/*
 * Runs bridge_with_jitter end to end on one io_context, with three coroutines. A producer feeds a
 * channel, the bridge writes length-framed packets to an in-memory stream, and a FrameReader reads
 * them back on the peer end. The checks are that every packet of relayable size arrives exactly
 * once and that finish() is called. The bridge must also stop after a prepare step returns nullopt
 * or a write fails, closing its input channel either way.
 */
#include "common/jitter.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tests/support/log_capture.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/sodium.hpp"

namespace vorn_common {
namespace {

using asio::awaitable;
using vorn_test::MemoryStream;

// The write half of a memory stream with the finish() a QUIC stream has.
struct FinishingWriter {
  using executor_type = asio::any_io_executor;
  // The bridge writes through this half, which is shared with the test's stream pair.
  vorn_test::MemoryWriteHalf half;
  // Points at a test-owned flag, so the result can still be read after the writer has been moved
  // into the bridge.
  bool* finished;

  executor_type get_executor() const { return half.get_executor(); }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return half.async_write_some(b, std::forward<Token>(token));
  }
  // Shutting down writes lets the peer's FrameReader see a clean end of stream after the last
  // frame.
  void finish() {
    *finished = true;
    half.shutdown_write();
  }
};

// A packet of `size` bytes that starts with its number.
Packet numbered(uint32_t n, std::size_t size) {
  // Every byte is first set to the low byte of n, then the first four bytes are overwritten with n
  // in host byte order, which number_of reads back.
  return Packet::build(size, [&](std::span<uint8_t> out) {
    std::memset(out.data(), static_cast<int>(n & 0xff), out.size());
    std::memcpy(out.data(), &n, sizeof n);
  });
}

uint32_t number_of(const Packet& p) {
  uint32_t n = 0;
  std::memcpy(&n, p.data(), sizeof n);
  return n;
}

TEST(BridgeWithJitterTest, RelaysEveryPacketOnceThenFinishes) {
  const StealthConfig no_jitter{};
  // Jitter of up to 300,000 ns (0.3 ms) per packet, so reordering is possible but the run stays
  // short.
  const StealthConfig jitter{0, 300'000, 0};
  for (const auto& cfg : {no_jitter, jitter}) {
    SCOPED_TRACE(cfg.max_jitter_ns == 0 ? "no jitter" : "jitter");
    asio::io_context io;
    auto [a, b] = MemoryStream::pair(io.get_executor());
    // A small channel, so that the writer finds anything from one packet to a
    // full channel queued.
    auto [tx, rx] = make_channel<Packet>(16);
    std::vector<Packet> expected;
    asio::co_spawn(
        io,
        [&, tx = std::move(tx)]() mutable -> awaitable<void> {
          for (uint32_t i = 0; i < 600; ++i) {
            // Runts (shorter than an IPv4 header) are never relayed.
            const std::size_t size = i % 50 == 7 ? kMinRelayedPacket - 1 : 20 + i * 37 % 1480;
            Packet p = numbered(i, size);
            // A copy is recorded before the move, and only for sizes the bridge is expected to
            // relay.
            if (size >= kMinRelayedPacket) expected.push_back(p);
            co_await tx.send(std::move(p));
          }
        },
        asio::detached);
    bool finished = false;
    asio::co_spawn(
        io, bridge_with_jitter(std::move(rx), FinishingWriter{a.write_half(), &finished}, cfg),
        asio::detached);
    std::vector<Packet> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&, in = &b]() -> awaitable<void> {
          FrameReader frames(*in);
          // Capped at 1000 frames so that a bridge emitting extra frames cannot keep this loop
          // alive.
          for (int i = 0; i < 1000; ++i) {
            auto frame = co_await frames.next();
            if (!frame || !*frame) {
              // ended is true only when next() succeeded but returned no frame, i.e. a clean end
              // rather than a read error.
              ended = frame.has_value();
              break;
            }
            got.push_back(std::move(**frame));
          }
        },
        asio::detached);
    // Bounds the whole exchange. If the bridge never finishes, finished and ended stay false and
    // the expectations below fail.
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(ended);
    // Jitter may reorder packets, so they are compared by number after sorting. Without jitter,
    // arrival order must match exactly.
    if (cfg.max_jitter_ns != 0) {
      const auto by_number = [](const Packet& x, const Packet& y) {
        return number_of(x) < number_of(y);
      };
      std::sort(got.begin(), got.end(), by_number);
    }
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " packets";
  }
}

TEST(BridgeWithJitterTest, StopsWhenPrepareEndsItOrTheStreamFails) {
  {
    SCOPED_TRACE("prepare ends the writer");
    asio::io_context io;
    auto [a, b] = MemoryStream::pair(io.get_executor());
    auto [tx, rx] = make_channel<Packet>(kUnbounded);
    // All ten packets are queued before the bridge starts, so anything it skips is due to prepare,
    // not timing.
    for (uint32_t i = 0; i < 10; ++i) tx.try_send(numbered(i, 100));
    int prepared = 0;
    // Passes the first three packets and returns nullopt on the fourth call, which must end the
    // writer. Only numbers 0, 1 and 2 may reach the peer.
    auto prepare = [&prepared](Packet p) -> std::optional<Packet> {
      if (++prepared > 3) return std::nullopt;
      return p;
    };
    bool finished = false;
    asio::co_spawn(io,
                   bridge_with_jitter(std::move(rx), FinishingWriter{a.write_half(), &finished},
                                      StealthConfig{}, prepare),
                   asio::detached);
    std::vector<uint32_t> got;
    asio::co_spawn(
        io,
        [&, in = &b]() -> awaitable<void> {
          FrameReader frames(*in);
          for (int i = 0; i < 20; ++i) {
            auto frame = co_await frames.next();
            if (!frame || !*frame) break;
            got.push_back(number_of(**frame));
          }
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(finished);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2}));
    // The writer has let go of its input.
    EXPECT_TRUE(tx.is_closed());
  }
  {
    SCOPED_TRACE("the stream fails");
    vorn_test::LogCapture cap("debug");
    asio::io_context io;
    auto [a, b] = MemoryStream::pair(io.get_executor());
    // The write half is taken before its stream end is destroyed, leaving a writer whose every
    // write fails.
    auto writer = a.write_half();
    {
      auto gone = std::move(a);  // halves of a closed end write broken_pipe
    }
    auto [tx, rx] = make_channel<Packet>(kUnbounded);
    for (uint32_t i = 0; i < 5; ++i) tx.try_send(numbered(i, 100));
    bool finished = false;
    asio::co_spawn(
        io, bridge_with_jitter(std::move(rx), FinishingWriter{writer, &finished}, StealthConfig{}),
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(finished);
    // Five packets are queued, yet the failure is logged once, because the writer stops at the
    // first error.
    EXPECT_EQ(cap.count("Stream write failed"), 1u) << cap.text();
    EXPECT_TRUE(tx.is_closed());
  }
}

}  // namespace
}  // namespace vorn_common

/*
 * Tests bridge_with_jitter on a shared Runtime. Output frames carry a two-byte big-endian length
 * prefix, as read_frames parses it. Packets under 20 bytes are dropped, and empty or inverted
 * delay ranges mean no delay. Delayed packets are still flushed after the input closes. A failed
 * write ends the writer, and a stream that never completes makes the writer drop packets instead
 * of blocking its sender. draw_jitter_delay is also checked directly: its range, its rejection of
 * biased draws and its handling of the full 64-bit range.
 */
#include "common/jitter.hpp"

#include <atomic>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>

#include "common/runtime.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/wait.hpp"

namespace vorn_common {
namespace {

using namespace std::chrono_literals;
using vorn_test::MemoryStream;
using vorn_test::Spawned;

// One hour in nanoseconds: a delay this long would make any test that waits at most 10 s fail.
constexpr uint64_t kHour = 3'600'000'000'000;

// Byte i holds n + i mod 256, so packets of the same size but a different n differ in every byte.
Packet numbered(std::size_t size, uint8_t n) {
  return Packet::build(size, [n](std::span<uint8_t> b) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n + i);
  });
}

// Every frame on `in` up to its end.
asio::awaitable<std::vector<Bytes>> read_frames(MemoryStream& in) {
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::vector<Bytes> out;
  for (;;) {
    std::array<uint8_t, 2> hdr{};
    auto [ec, n] = co_await asio::async_read(in, asio::buffer(hdr), kAsTuple);
    if (ec) break;
    // The header is big-endian, e.g. {0x05, 0xdc} gives a 1500-byte payload. Any read error, end
    // of stream included, ends the loop with the frames gathered so far.
    Bytes payload(std::size_t{hdr[0]} << 8 | hdr[1]);
    auto [ec2, n2] = co_await asio::async_read(in, asio::buffer(payload), kAsTuple);
    if (ec2) break;
    out.push_back(std::move(payload));
  }
  co_return out;
}

// A stream whose writes never complete, like a QUIC stream whose peer has
// stopped granting flow-control credit.
class StuckStream {
 public:
  using executor_type = asio::any_io_executor;
  // The state is shared, so the copy handed to the bridge and the test's own object count the same
  // attempts.
  explicit StuckStream(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}
  executor_type get_executor() const { return s_->ex; }
  std::size_t attempts() const { return s_->attempts.load(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers&, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [s = s_](auto handler) {
          // Each initiated write counts once. The timer expires at time_point::max, so the handler
          // never runs while the runtime lives, and the write stays pending.
          ++s->attempts;
          // Pending until the runtime goes, which destroys the wait unrun.
          auto timer =
              std::make_shared<asio::steady_timer>(s->ex, asio::steady_timer::time_point::max());
          timer->async_wait(
              [timer, h = std::move(handler)](std::error_code ec) mutable { h(ec, 0); });
        },
        token);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    std::atomic<std::size_t> attempts{0};
  };
  std::shared_ptr<State> s_;
};

class JitterTest : public ::testing::Test {
 protected:
  // Each test gets its own runtime, so coroutines left running by one test don't reach the next.
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create());
};

struct Setting {
  const char* name;
  StealthConfig cfg;
};

TEST_F(JitterTest, WithoutJitterEveryPacketOfTwentyBytesOrMoreIsFramedInOrder) {
  // Equal bounds and min above max are both treated as no range, as NoRangeMeansNoDelayAndNoDraw
  // checks directly. Either way no delay is applied.
  const Setting settings[] = {
      {"both zero", {0, 0, 0}},
      {"equal and non-zero", {kHour, kHour, 0}},
      {"min above max", {kHour, kHour / 2, 0}},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    auto [tx, rx] = make_channel<Packet>(1024);
    auto [out, peer] = MemoryStream::pair(rt_->executor());
    // Sizes 19, 0 and 1 are under 20 bytes and are dropped. Indices 1, 3, 4 and 6 survive,
    // matching the expected list.
    const std::vector<std::size_t> sizes = {19, 20, 0, 100, 1500, 1, 64};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_EQ(tx.try_send(numbered(sizes[i], static_cast<uint8_t>(i))), TrySend::Ok);
    }
    { auto closed = std::move(tx); }
    // Any delay here would be an hour long: finishing at all shows there was none.
    Spawned<void> bridge(*rt_, bridge_with_jitter(std::move(rx), std::move(out), s.cfg));
    ASSERT_TRUE(bridge.wait(10s));
    // Read only after the bridge has finished, so read_frames collects every frame it wrote and
    // then stops at end of stream.
    auto frames = Spawned(*rt_, read_frames(peer)).get();
    ASSERT_TRUE(frames);
    const std::vector<Bytes> expected = {numbered(20, 1).to_vector(), numbered(100, 3).to_vector(),
                                         numbered(1500, 4).to_vector(),
                                         numbered(64, 6).to_vector()};
    EXPECT_EQ(*frames, expected);
  }
}

TEST_F(JitterTest, DelayedPacketsAreStillWrittenAfterTheInputCloses) {
  auto [tx, rx] = make_channel<Packet>(1024);
  auto [out, peer] = MemoryStream::pair(rt_->executor());
  Spawned<void> bridge(*rt_, bridge_with_jitter(std::move(rx), std::move(out),
                                                StealthConfig{20'000'000, 60'000'000, 0}));
  std::set<Bytes> sent;
  for (uint8_t i = 0; i < 5; ++i) {
    sent.insert(numbered(40, i).to_vector());
    ASSERT_EQ(tx.try_send(numbered(40, i)), TrySend::Ok);
  }
  { auto closed = std::move(tx); }
  ASSERT_TRUE(bridge.wait(10s));
  auto frames = Spawned(*rt_, read_frames(peer)).get();
  ASSERT_TRUE(frames);
  // A set ignores order, and the size check catches duplicates that the set would collapse.
  EXPECT_EQ(std::set<Bytes>(frames->begin(), frames->end()), sent);
  EXPECT_EQ(frames->size(), 5u);
}

TEST_F(JitterTest, FailedWriteIsLoggedOnceAndEndsTheWriter) {
  const Setting settings[] = {{"no jitter", {0, 0, 0}}, {"jitter", {0, 1'000'000, 0}}};
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    vorn_test::LogCapture cap("debug");
    auto [tx, rx] = make_channel<Packet>(1024);
    auto [out, peer] = MemoryStream::pair(rt_->executor());
    // The very first write fails, so no frame can reach the peer.
    out.inject_write_error(asio::error::broken_pipe);
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(numbered(40, i)), TrySend::Ok);
    Spawned<void> bridge(*rt_, bridge_with_jitter(std::move(rx), std::move(out), s.cfg));
    // It ends on its own, with its input still open.
    ASSERT_TRUE(bridge.wait(10s));
    EXPECT_EQ(cap.count("Stream write failed"), 1u) << cap.text();
    auto frames = Spawned(*rt_, read_frames(peer)).get();
    ASSERT_TRUE(frames);
    // Nothing reached the peer, so no packet was written after the failure.
    EXPECT_TRUE(frames->empty());
    // Later packets find nobody to take them.
    EXPECT_TRUE(vorn_test::wait_until(
        [&input = tx] { return input.try_send(numbered(40, 9)) == TrySend::Closed; }));
  }
}

TEST_F(JitterTest, StuckStreamMakesTheWriterDropRatherThanHoldUpItsInput) {
  // A writer that made its input wait would hold up the single router, and
  // with it every other client.
  const Setting settings[] = {{"no jitter", {0, 0, 0}}, {"jitter", {0, 1000, 0}}};
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    vorn_test::LogCapture cap("debug");
    auto [tx, rx] = make_channel<Packet>(1024);
    StuckStream out(rt_->executor());
    Spawned<void> bridge(*rt_, bridge_with_jitter(std::move(rx), out, s.cfg));
    // More packets than the ready queue and the delay buffer can hold together, plus 4096 more.
    // Accepting all of them is possible only if the writer drops packets.
    constexpr std::size_t kPackets = kJitterReadyCapacity + kMaxDelayedPackets + 4096;
    auto feed = [](Sender<Packet> to) -> asio::awaitable<std::size_t> {
      std::size_t accepted = 0;
      for (std::size_t i = 0; i < kPackets; ++i) {
        // async_send yields a truthy result only when the channel accepts the packet.
        if (co_await to.async_send(numbered(40, static_cast<uint8_t>(i)))) ++accepted;
      }
      co_return accepted;
    };
    // If the writer held up its input, feed would not finish within 20 s and accepted would be
    // empty.
    auto accepted = Spawned(*rt_, feed(std::move(tx))).get(20s);
    ASSERT_TRUE(accepted) << "the writer stopped taking packets";
    EXPECT_EQ(*accepted, kPackets);
    EXPECT_TRUE(cap.contains("Jitter queue full")) << cap.text();
    // The first write never completes, and no second write is started while it is pending.
    EXPECT_EQ(out.attempts(), 1u);
    // The bridge is still stuck on that first write, so it has not ended.
    EXPECT_FALSE(bridge.done());
  }
}

TEST(JitterDelayTest, NoRangeMeansNoDelayAndNoDraw) {
  // Zero-width ranges and ranges whose min exceeds max. Each must return 0 without calling the
  // random source.
  const std::pair<uint64_t, uint64_t> ranges[] = {{0, 0}, {5, 5}, {6, 5}, {kHour, 1}};
  for (const auto& [min, max] : ranges) {
    SCOPED_TRACE(testing::Message() << min << ".." << max);
    int draws = 0;
    // The comma expression counts the call and returns 42, so a draw would show up in draws and in
    // a non-zero result.
    EXPECT_EQ(draw_jitter_delay(min, max, [&] { return ++draws, uint64_t{42}; }), 0u);
    EXPECT_EQ(draws, 0);
  }
}

TEST(JitterDelayTest, DrawsStayInsideTheRangeAndReachBothEnds) {
  struct Case {
    uint64_t min, max;
  };
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // {top - 2, top} checks that min + offset does not wrap at the top of uint64. {0, 5'000'000}
  // checks spread over a wide range.
  const Case cases[] = {{10, 13}, {0, 1}, {top - 2, top}, {0, 5'000'000}};
  // A fixed seed keeps the distinct-value counts below reproducible.
  std::mt19937_64 rng(20240611);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
    std::set<uint64_t> seen;
    for (int i = 0; i < 4000; ++i) {
      uint64_t d = draw_jitter_delay(c.min, c.max, [&] { return rng(); });
      ASSERT_GE(d, c.min);
      ASSERT_LE(d, c.max);
      seen.insert(d);
    }
    // Narrow ranges must hit every value, e.g. 10..13 gives 4 values in 4000 draws. The wide range
    // must give over 3900 distinct values out of 4000 draws from 5,000,001.
    if (c.max - c.min < 16) {
      EXPECT_EQ(seen.size(), c.max - c.min + 1);
    } else {
      EXPECT_GT(seen.size(), 3900u);
    }
  }
}

TEST(JitterDelayTest, BiasedValuesAreRejectedAndTheFullRangeTakenAsIs) {
  // 2^64 = 1 (mod 3): a draw of 0 would make 0 one in 2^64 more likely than
  // the rest, so it is drawn again.
  std::vector<uint64_t> source = {0, 4};
  std::size_t next = 0;
  // Range 0..2 has width 3. The raw 0 is rejected, and 4 mod 3 gives 1. next == 2 shows that
  // exactly two draws were taken.
  EXPECT_EQ(draw_jitter_delay(0, 2, [&] { return source[next++]; }), 1u);
  EXPECT_EQ(next, 2u);

  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // The width 2^64 does not fit in uint64, so the raw value is returned as is, offset by min 0.
  EXPECT_EQ(draw_jitter_delay(0, top, [] { return uint64_t{123456789}; }), 123456789u);
}

}  // namespace
}  // namespace vorn_common

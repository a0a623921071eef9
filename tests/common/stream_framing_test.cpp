/*
 * Tests the 2-byte length framing of packets on a byte stream. frame_packet prefixes a payload
 * with its big-endian length. read_next_packet and the buffering FrameReader read frames back and
 * return a packet, an empty optional at the end of the stream, or an error. Each reading case runs
 * through both readers over an in-memory stream whose read size and final error the test controls,
 * and each case's log output is checked too.
 */
#include "common/stream_framing.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "tests/support/hex.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_stream.hpp"

namespace vorn_common {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using vorn_test::hex;
using vorn_test::MemoryStream;

// Byte i is i XOR 0x5a, so a payload of any length can be checked against its size alone.
Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i ^ 0x5a);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 00 01 ab is length 1 followed by the byte, and 2048 is written 08 00. The largest frame is 65535
// payload bytes plus 2; a length of 65536 does not fit the prefix, so framing fails.
TEST(FramePacketTest, Layout) {
  EXPECT_EQ(frame_packet(hex("ab"))->to_vector(), hex("00 01 ab"));
  EXPECT_EQ(frame_packet(filled(2048))->to_vector(), cat({hex("08 00"), filled(2048)}));
  EXPECT_EQ(frame_packet({})->to_vector(), hex("00 00"));
  EXPECT_EQ(frame_packet(filled(65535))->size(), 65537u);
  EXPECT_FALSE(frame_packet(filled(65536)));
}

// Reads frames until the end or an error (at most 10), with read_next_packet
// or with a FrameReader, and describes each outcome: "<n>" for a payload of n
// bytes matching filled(n), "end", or the error text.
std::vector<std::string> read_all(asio::io_context& io, MemoryStream& s, bool buffered) {
  std::vector<std::string> out;
  bool done = false;
  // The coroutine runs on the io_context for 10 seconds at most, so a reader that never finishes
  // leaves done false instead of hanging the test.
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // Constructed in both modes; only the buffered mode reads through it.
        FrameReader frames(s);
        for (int i = 0; i < 10; ++i) {
          // Starts as an end-of-stream value that each pass overwrites with a real read.
          Result<std::optional<Packet>> r{std::optional<Packet>()};
          if (buffered) {
            r = co_await frames.next();
          } else {
            r = co_await read_next_packet(s);
          }
          if (!r) {
            out.push_back(r.error().message());
            break;
          }
          if (!*r) {
            out.push_back("end");
            break;
          }
          const Packet& p = **r;
          // A payload that differs from filled(n) is reported as garbled rather than by its size.
          out.push_back(p.to_vector() == filled(p.size()) ? std::to_string(p.size()) : "garbled");
        }
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done) << "reader did not finish";
  return out;
}

TEST(ReadNextPacketTest, Outcomes) {
  const Bytes one = cat({hex("00 01"), filled(1)});
  const Bytes max = cat({hex("08 00"), filled(2048)});
  const auto reset = std::error_code(asio::error::connection_reset);
  struct Case {
    const char* name;
    Bytes wire;
    std::size_t chunk;      // bytes per read at most
    std::error_code error;  // injected once the wire is read, instead of eof
    std::vector<std::string> outcomes;
    const char* log = nullptr;
  };
  // Running out of data partway through a length prefix is a clean end, while running out after a
  // complete prefix is early eof. A zero prefix ends the stream and logs one error. Lengths above
  // 2048 are refused even though the prefix can carry 65535.
  const Case cases[] = {
      {"two frames, then a clean end", cat({one, max}), SIZE_MAX, {}, {"1", "2048", "end"}},
      {"one byte at a time", cat({max, one}), 1, {}, {"2048", "1", "end"}},
      {"ends one byte into a length", cat({one, hex("00")}), SIZE_MAX, {}, {"1", "end"}},
      {"zero length ends the stream",
       cat({hex("00 00"), one}),
       SIZE_MAX,
       {},
       {"end"},
       "Received packet with zero length prefix."},
      {"2049 is refused",
       cat({one, hex("08 01"), filled(2049)}),
       SIZE_MAX,
       {},
       {"1", "Oversized packet received"},
       "Received oversized packet length: 2049. Max allowed: 2048"},
      {"largest length field",
       hex("ff ff"),
       SIZE_MAX,
       {},
       {"Oversized packet received"},
       "Received oversized packet length: 65535. Max allowed: 2048"},
      {"ends inside a payload", cat({hex("00 05"), filled(4)}), SIZE_MAX, {}, {"early eof"}},
      {"ends right after a length", hex("00 05"), SIZE_MAX, {}, {"early eof"}},
      {"error between frames", one, SIZE_MAX, reset, {"1", reset.message()}},
      {"error inside a length", hex("00"), SIZE_MAX, reset, {reset.message()}},
      {"error inside a payload",
       cat({hex("00 05"), filled(2)}),
       SIZE_MAX,
       reset,
       {reset.message()}},
  };
  for (const auto& c : cases) {
    for (const bool buffered : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (buffered ? ", FrameReader" : ", read_next_packet"));
      vorn_test::LogCapture cap("debug");
      asio::io_context io;
      // Two ends of an in-memory pipe; the reader end hands out at most chunk bytes per read.
      auto [writer, reader] = MemoryStream::pair(io.get_executor());
      reader.set_read_chunk(c.chunk);
      bool written = false;
      // The whole wire is written and the io_context run dry first, so the reader later finds
      // every byte already buffered.
      asio::co_spawn(
          io,
          [&, w = &writer]() -> awaitable<void> {
            co_await asio::async_write(*w, asio::buffer(c.wire), use_awaitable);
            written = true;
          },
          asio::detached);
      io.run();
      // restart lets read_all run the same io_context again after run returned.
      io.restart();
      ASSERT_TRUE(written);
      // After the buffered bytes, the reader sees either the injected error or eof from the
      // writer's shutdown.
      if (c.error) {
        reader.inject_read_error(c.error);
      } else {
        writer.shutdown_write();
      }
      EXPECT_EQ(read_all(io, reader, buffered), c.outcomes);
      if (c.log != nullptr) {
        // A case that logs must write its line exactly once, as the only ERROR line; cases without
        // a log line must stay silent even at debug level.
        EXPECT_EQ(cap.count(c.log), 1u) << cap.text();
        EXPECT_EQ(cap.count("ERROR vorn_common::stream_framing]"), 1u) << cap.text();
      } else {
        EXPECT_EQ(cap.text(), "");
      }
    }
  }
}

// A writer task and a reader task on two threads: frames arrive in pieces while
// the reader waits (and, for a FrameReader, end partway through its buffer).
TEST(ReadNextPacketTest, ConcurrentWriterAndReader) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "FrameReader" : "read_next_packet");
    asio::io_context io;
    auto [a, b] = MemoryStream::pair(io.get_executor());
    // Separate halves let the writer and reader coroutines use the stream at the same time.
    auto writer = a.write_half();
    auto reader = b.read_half();
    constexpr int kFrames = 200;
    std::vector<std::size_t> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          asio::steady_timer t(io);
          for (int i = 1; i <= kFrames; ++i) {
            // Payload sizes i * 10 % 2048 + 1 stay between 1 and 2048; for example, i = 200 gives
            // 2001.
            auto frame = frame_packet(filled(static_cast<std::size_t>(i * 10 % 2048 + 1)));
            // Three pieces, with a pause between them.
            const std::size_t cut = frame->size() / 3;
            for (auto piece : {frame->span().first(cut), frame->span().subspan(cut)}) {
              co_await asio::async_write(writer, asio::buffer(piece.data(), piece.size()),
                                         use_awaitable);
              // The pause lets the reader run and suspend on an incomplete frame before the next
              // piece arrives.
              t.expires_after(std::chrono::microseconds(50));
              co_await t.async_wait(use_awaitable);
            }
          }
          // Shutting down after the last frame gives the reader a clean end.
          writer.shutdown_write();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          FrameReader frames(reader);
          // One pass more than the frame count, to read the end of the stream after the last
          // frame.
          for (int i = 0; i <= kFrames; ++i) {
            Result<std::optional<Packet>> r{std::optional<Packet>()};
            if (buffered) {
              r = co_await frames.next();
            } else {
              r = co_await read_next_packet(reader);
            }
            if (!r || !*r) {
              // Only a clean end, not an error, counts as ended.
              ended = r.has_value();
              break;
            }
            if ((*r)->to_vector() == filled((*r)->size())) got.push_back((*r)->size());
          }
        },
        asio::detached);
    // Running the io_context from two threads lets the coroutines resume on either one.
    std::thread second([&] { io.run_for(std::chrono::seconds(20)); });
    io.run_for(std::chrono::seconds(20));
    second.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int i = 1; i <= kFrames; ++i) {
      EXPECT_EQ(got[static_cast<std::size_t>(i - 1)], static_cast<std::size_t>(i * 10 % 2048 + 1));
    }
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace vorn_common

// The in-memory stream is a fixture other tests build on; these cases pin the
// behaviour they rely on beyond plain reads and writes.
#include "tests/support/memory_stream.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vorn_test {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;

template <class F>
void run(asio::io_context& io, F f) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await f();
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  io.restart();
  ASSERT_TRUE(done);
}

TEST(MemoryStreamTest, ReadRacingATimerIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [a, b] = MemoryStream::pair(io.get_executor());
  auto* reader = &b;
  auto* writer = &a;
  run(io, [&]() -> awaitable<void> {
    char buf[4];
    asio::steady_timer t(io, std::chrono::milliseconds(5));
    auto winner = co_await (reader->async_read_some(asio::buffer(buf), use_awaitable) ||
                            t.async_wait(use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
    // The stream still works after the cancelled read.
    co_await asio::async_write(*writer, asio::buffer("xy", 2), use_awaitable);
    auto [ec, n] = co_await reader->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 2u);
  });
}

TEST(MemoryStreamTest, ClosingAndInjectedErrors) {
  asio::io_context io;
  auto [a, b] = MemoryStream::pair(io.get_executor());
  auto* reader = &b;
  std::optional<MemoryStream> writer(std::move(a));
  run(io, [&]() -> awaitable<void> {
    co_await asio::async_write(*writer, asio::buffer("abc", 3), use_awaitable);
    writer.reset();  // bytes already written are still delivered, then eof
    char buf[8];
    auto [ec1, n1] = co_await reader->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    EXPECT_FALSE(ec1);
    EXPECT_EQ(n1, 3u);
    auto [ec2, n2] = co_await reader->async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    EXPECT_EQ(ec2, asio::error::eof);
    EXPECT_EQ(n2, 0u);
    // The peer of a closed end cannot write any more.
    auto [ec3, n3] =
        co_await reader->async_write_some(asio::buffer("z", 1), as_tuple(use_awaitable));
    EXPECT_EQ(ec3, asio::error::broken_pipe);

    reader->inject_write_error(asio::error::connection_reset);
    auto [ec4, n4] =
        co_await reader->async_write_some(asio::buffer("z", 1), as_tuple(use_awaitable));
    EXPECT_EQ(ec4, asio::error::connection_reset);
    EXPECT_EQ(n3 + n4, 0u);
  });

  // A read still pending when its own end goes away is aborted.
  std::optional<std::error_code> pending;
  auto ends = MemoryStream::pair(io.get_executor());
  std::optional<MemoryStream> own(std::move(ends.first));
  char one[1];
  own->async_read_some(asio::buffer(one), [&](std::error_code ec, std::size_t) { pending = ec; });
  own.reset();
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, asio::error::operation_aborted);
}

}  // namespace
}  // namespace vorn_test

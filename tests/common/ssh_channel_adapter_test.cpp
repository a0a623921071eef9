/*
 * Tests the adapter that makes one SSH channel behave as an asio byte stream. Reads come from a
 * channel of Bytes messages fed by the connection side. Each write leaves as a Data command queued
 * through a session handle. The test plays both sides through AdapterRig. The adapter can also be
 * split into a read half and a write half that serve separate tasks.
 */
#include "common/ssh_channel_adapter.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/runtime.hpp"

namespace vorn_common {
namespace {

using asio::awaitable;
// Completion token that returns the error code and byte count as a tuple instead of throwing.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr SshChannelId kChannel = 7;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An adapter whose connection side the test plays: it feeds `data_tx` and
// drains `commands`.
struct AdapterRig {
  // The data channel is unbounded and the command channel has the command queue capacity. The
  // adapter gets the data receiver and a session handle wrapping the command sender.
  AdapterRig() : rt(std::move(*Runtime::create())) {
    auto [dtx, drx] = make_channel<Bytes>(kUnbounded);
    auto [ctx, crx] = make_channel<SshCommand>(kSshCommandQueueCapacity);
    data_tx = std::move(dtx);
    commands = std::move(crx);
    adapter.emplace(rt->executor(), kChannel, SshSessionHandle(std::move(ctx)), std::move(drx));
  }

  // Declared first so it is destroyed last, after the adapter built on its executor.
  std::unique_ptr<Runtime> rt;
  Sender<Bytes> data_tx;
  Receiver<SshCommand> commands;
  // Optional so the adapter can be built after the channels exist and later moved out, as split
  // needs.
  std::optional<SshChannelAdapter> adapter;
};

TEST(SshChannelAdapterTest, ReadsOneQueuedMessagePerCallThenEndOfStream) {
  AdapterRig rig;
  Bytes big(3000);
  // A position-dependent pattern, so a misordered or repeated chunk would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(rig.data_tx.try_send(big), TrySend::Ok);
  ASSERT_EQ(rig.data_tx.try_send(bytes_of("0123456789")), TrySend::Ok);
  ASSERT_EQ(rig.data_tx.try_send(bytes_of("abcdefghij")), TrySend::Ok);
  // Replacing the only sender with an empty one closes the data channel behind the three queued
  // messages.
  rig.data_tx = Sender<Bytes>();

  struct Read {
    std::error_code ec;
    Bytes data;
  };
  auto reads = rig.rt->block_on([&]() -> awaitable<std::vector<Read>> {
    std::vector<Read> out;
    for (int i = 0; i < 7; ++i) {
      // Each read offers 1000 bytes. The 3000-byte message takes three full reads, and a read
      // never joins two messages.
      Bytes buf(1000);
      auto [ec, n] = co_await rig.adapter->async_read_some(asio::buffer(buf), kAsTuple);
      buf.resize(n);
      out.push_back({ec, std::move(buf)});
    }
    co_return out;
  }());

  ASSERT_EQ(reads.size(), 7u);
  Bytes joined;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(reads[i].ec);
    EXPECT_EQ(reads[i].data.size(), 1000u);
    joined.insert(joined.end(), reads[i].data.begin(), reads[i].data.end());
  }
  EXPECT_EQ(joined, big);
  // Two short messages still take one read each.
  EXPECT_EQ(reads[3].data, bytes_of("0123456789"));
  EXPECT_EQ(reads[4].data, bytes_of("abcdefghij"));
  // Closed and drained: end of stream, and it stays that way.
  for (int i = 5; i < 7; ++i) {
    // Once the channel is closed and drained, every read reports eof with no bytes.
    EXPECT_EQ(reads[i].ec, asio::error::eof);
    EXPECT_TRUE(reads[i].data.empty());
  }
}

TEST(SshChannelAdapterTest, WritesCompleteAtOnceAndReachTheConnectionInOrder) {
  AdapterRig rig;
  constexpr int kWrites = 40;  // well beyond the command queue's room
  auto payload = [](int i) { return "write number " + std::to_string(i); };

  // Nobody drains the command queue yet: writes must still complete.
  rig.rt->block_on([&]() -> awaitable<void> {
    // All 40 writes finish while nobody drains the queue, so a write never waits for queue room.
    for (int i = 0; i < kWrites; ++i) {
      std::string p = payload(i);
      auto [ec, n] = co_await asio::async_write(*rig.adapter, asio::buffer(p), kAsTuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, p.size());
    }
  }());

  auto commands = rig.rt->block_on([&]() -> awaitable<std::vector<SshCommand>> {
    std::vector<SshCommand> out;
    // Each write became one Data command for channel 7, in write order.
    for (int i = 0; i < kWrites; ++i) out.push_back(*co_await rig.commands.async_receive());
    co_return out;
  }());
  for (int i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commands[i].kind, SshCommand::Kind::Data);
    EXPECT_EQ(commands[i].channel, kChannel);
    EXPECT_EQ(commands[i].data, bytes_of(payload(i)));
  }

  // The connection is gone: a write still reports its whole length.
  rig.commands = Receiver<SshCommand>();
  std::size_t written = rig.rt->block_on([&]() -> awaitable<std::size_t> {
    auto [ec, n] = co_await rig.adapter->async_write_some(asio::buffer("late", 4), kAsTuple);
    EXPECT_FALSE(ec);
    co_return n;
  }());
  EXPECT_EQ(written, 4u);
}

TEST(SshChannelAdapterTest, HalvesServeTwoTasksAtOnce) {
  AdapterRig rig;
  // split consumes the adapter, so it is moved out of the optional.
  auto halves = std::move(*rig.adapter).split();
  auto& reader = halves.first;
  auto& writer = halves.second;

  std::promise<std::string> read_done;
  auto read_result = read_done.get_future();
  // The reader blocks first, on data that is not there yet.
  asio::co_spawn(
      rig.rt->executor(),
      [&reader]() -> awaitable<std::string> {
        // async_read loops until all 8 bytes arrive, so this task stays suspended across several
        // adapter reads.
        std::string buf(8, '\0');
        auto [ec, n] = co_await asio::async_read(reader, asio::buffer(buf), kAsTuple);
        co_return ec ? "error: " + ec.message() : buf.substr(0, n);
      },
      [&read_done](const std::exception_ptr&, std::string s) { read_done.set_value(s); });

  // The write reaches the command queue while the reader is still suspended, so the two halves do
  // not block each other.
  rig.rt->block_on([&]() -> awaitable<void> {
    auto [ec, n] = co_await asio::async_write(writer, asio::buffer("frame", 5), kAsTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 5u);
    auto cmd = co_await rig.commands.async_receive();
    EXPECT_TRUE(cmd && cmd->data == bytes_of("frame"));
  }());
  // With no data sent yet, the read must not have finished.
  EXPECT_EQ(read_result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // One read spans messages only through async_read's loop.
  ASSERT_EQ(rig.data_tx.try_send(bytes_of("abc")), TrySend::Ok);
  ASSERT_EQ(rig.data_tx.try_send(bytes_of("defgh")), TrySend::Ok);
  // 3 + 5 bytes fill the 8-byte buffer.
  ASSERT_EQ(read_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read_result.get(), "abcdefgh");
}

}  // namespace
}  // namespace vorn_common

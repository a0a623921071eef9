/*
 * Exercises the async runtime and its in-process channel. block_on drives a coroutine to
 * completion from the test thread and rethrows its exception. spawn_blocking runs a plain function
 * on the runtime's blocking pool and resumes the awaiting coroutine with its result. A Supervisor
 * reports the first task that throws. Channels carry values from copied senders to one receiver
 * through a bounded buffer, with close signalling and an optional bypass that hands items straight
 * to a waiting receiver.
 */
#include "common/runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "common/channel.hpp"

namespace vorn_common {
namespace {

using asio::awaitable;
using asio::use_awaitable;

std::unique_ptr<Runtime> make_runtime() {
  auto rt = Runtime::create();
  EXPECT_TRUE(rt);
  return std::move(*rt);
}

TEST(RuntimeTest, FourWorkersAndBlockingCalls) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->worker_count(), 4u);
  // Two blocking calls in a row: 20 plus 22 gives 42, and the void call shows a function without a
  // result can be awaited.
  int v = rt->block_on([&]() -> awaitable<int> {
    int a = co_await spawn_blocking(rt->blocking(), [] { return 20; });
    co_await spawn_blocking(rt->blocking(), [] {});
    co_return a + 22;
  }());
  EXPECT_EQ(v, 42);
  // An exception thrown in the blocking function passes back through spawn_blocking and out of
  // block_on with its type intact.
  EXPECT_THROW(rt->block_on(spawn_blocking(rt->blocking(),
                                           []() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
}

TEST(RuntimeTest, BlockingPoolGrowsOnDemandAndShrinks) {
  // At most 8 threads, and the test expects threads to go away 50 ms after running out of work. No
  // thread exists until work arrives.
  BlockingPool pool(8, std::chrono::milliseconds(50));
  EXPECT_EQ(pool.thread_count(), 0u);
  std::atomic<int> running{0};
  std::atomic<bool> release{false};
  // 20 jobs against an 8-thread cap: 8 run at once and 12 wait for a free thread.
  for (int i = 0; i < 20; ++i) {
    pool.post([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    });
  }
  // Polls for about 2 seconds at most until all 8 threads are busy.
  for (int i = 0; i < 2000 && running < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.thread_count(), 8u);
  release = true;
  // After the release the 12 queued jobs run, then every thread idles and exits; the poll allows
  // about 4 seconds.
  for (int i = 0; i < 2000 && pool.thread_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(RuntimeTest, SupervisorReportsTheFirstCrash) {
  auto rt = make_runtime();
  auto status = rt->block_on([&]() -> awaitable<Status> {
    Supervisor sup(co_await asio::this_coro::executor);
    sup.spawn("quiet", []() -> awaitable<void> { co_return; });
    // This task waits an hour, so wait() returning shows the crash is reported without waiting for
    // every task to end.
    sup.spawn("forever", []() -> awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(use_awaitable);
    });
    sup.spawn("crasher", []() -> awaitable<void> {
      // The co_return only makes the lambda a coroutine; the throw happens as soon as the task
      // starts.
      throw std::runtime_error("it broke");
      co_return;
    });
    co_return co_await sup.wait();
  }());
  ASSERT_FALSE(status);
  // The error text is the task name, then "task failed:", then the exception's message.
  EXPECT_EQ(status.error().message(), "crasher task failed: it broke");
}

TEST(RuntimeTest, SupervisorReturnsWhenAllEndNormally) {
  auto rt = make_runtime();
  auto status = rt->block_on([&]() -> awaitable<Status> {
    Supervisor sup(co_await asio::this_coro::executor);
    // Tasks may share a name; four clean exits give an OK status.
    for (int i = 0; i < 4; ++i) sup.spawn("t", []() -> awaitable<void> { co_return; });
    co_return co_await sup.wait();
  }());
  EXPECT_TRUE(status);
}

TEST(ChannelTest, DrainsBufferedItemsAfterLastSenderLeaves) {
  auto rt = make_runtime();
  auto got = rt->block_on([]() -> awaitable<std::vector<int>> {
    auto [tx, rx] = make_channel<int>(4);
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);
    co_await tx.async_send(2);
    { auto drop = std::move(tx); }
    // Moving the only sender into a block that ends closes the sending side. The receiver still
    // gets both buffered items before the empty optional that stops the loop.
    std::vector<int> out;
    while (auto v = co_await rx.async_receive()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(ChannelTest, FullChannelRefusesOffersAndParksSenders) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);
    EXPECT_EQ(tx.try_send(2), TrySend::Ok);
    // At capacity, try_send refuses instead of waiting.
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    // A waiting sender completes once the receiver makes room.
    auto ex = co_await asio::this_coro::executor;
    auto waiter = make_channel<bool>(1);
    // The spawned sender holds a copy of tx and parks on the full channel; the waiter channel
    // reports its send result back to this task.
    asio::co_spawn(
        ex,
        [tx = tx, done = std::move(waiter.first)]() mutable -> awaitable<void> {
          bool ok = co_await tx.async_send(3);
          done.try_send(ok);
        },
        asio::detached);
    // Taking item 1 frees a slot, which resumes the parked sender with true, and its 3 lands
    // behind 2.
    EXPECT_EQ(*co_await rx.async_receive(), 1);
    EXPECT_TRUE(*co_await waiter.second.async_receive());
    EXPECT_EQ(*co_await rx.async_receive(), 2);
    EXPECT_EQ(*co_await rx.async_receive(), 3);
  }());
}

TEST(ChannelTest, SendersLearnWhenTheReceiverIsGone) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);
    auto ex = co_await asio::this_coro::executor;
    auto waiter = make_channel<bool>(1);
    asio::co_spawn(
        ex,
        [tx = tx, done = std::move(waiter.first)]() mutable -> awaitable<void> {
          done.try_send(co_await tx.async_send(2));  // parks: the channel is full
        },
        asio::detached);
    // The 20 ms pause gives the spawned task time to park on the full channel before the close.
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(use_awaitable);
    // Closing from the receiver side wakes the parked sender with false and makes later sends fail
    // at once. The buffered 1 is not delivered either, as the last receive shows.
    rx.closer().close();
    EXPECT_FALSE(*co_await waiter.second.async_receive());
    EXPECT_EQ(tx.try_send(3), TrySend::Closed);
    EXPECT_FALSE(co_await tx.async_send(4));
    EXPECT_FALSE(co_await rx.async_receive());
  }());
}

TEST(ChannelTest, ManyProducersDeliverEverythingOnce) {
  auto rt = make_runtime();
  auto sum = rt->block_on([]() -> awaitable<long> {
    // Each producer captures its own copy of tx, so the stream ends only after the original is
    // dropped and all eight producers have finished.
    auto [tx, rx] = make_channel<int>(16);
    auto ex = co_await asio::this_coro::executor;
    for (int p = 0; p < 8; ++p) {
      asio::co_spawn(
          ex,
          [tx = tx, p]() mutable -> awaitable<void> {
            for (int i = 0; i < 1000; ++i) co_await tx.async_send(p * 1000 + i);
          },
          asio::detached);
    }
    { auto drop = std::move(tx); }
    long total = 0;
    while (auto v = co_await rx.async_receive()) total += *v;
    co_return total;
  }());
  // Values 0 to 7999 each arrive once, so their sum is 7999 * 8000 / 2 = 31996000.
  EXPECT_EQ(sum, 7999L * 8000 / 2);
}

TEST(ChannelTest, BypassTakesItemsOnlyWhileTheReceiverIdles) {
  auto rt = make_runtime();
  rt->block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(8);
    std::vector<int> taken;  // only ever touched by this task's sends
    // The bypass is offered items sent while the receiver waits on an empty channel; returning
    // true consumes the item there.
    rx.set_bypass([&taken](int& v) {
      if (v < 0) return false;  // declined: the item goes through the channel
      taken.push_back(v);
      return true;
    });
    // Nobody waits yet: the item is queued.
    EXPECT_EQ(tx.try_send(1), TrySend::Ok);
    EXPECT_TRUE(taken.empty());

    auto ex = co_await asio::this_coro::executor;
    auto [out_tx, out_rx] = make_channel<int>(kUnbounded);
    // From here the receiver lives in the spawned task, which forwards each item it receives into
    // out_rx. Items the bypass takes never reach it.
    asio::co_spawn(
        ex,
        [rx = std::move(rx), out = std::move(out_tx)]() mutable -> awaitable<void> {
          while (auto v = co_await rx.receive()) out.try_send(*v);
        },
        asio::detached);
    EXPECT_EQ(*co_await out_rx.async_receive(), 1);
    // Once the receiver waits on an empty channel, sends go to the bypass.
    std::vector<int> delivered;
    int sent = 100;
    // Sends 100, 101 and onward, at most 200 of them, until one send is taken by the bypass. Each
    // pass drains what the forwarder delivered and pauses 1 ms so the forwarder can go back to
    // waiting.
    for (; sent < 300 && taken.empty(); ++sent) {
      EXPECT_TRUE(co_await tx.send(sent));
      while (auto v = out_rx.try_receive()) delivered.push_back(*v);
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(use_awaitable);
    }
    // ++sent runs after the taken send, so the single taken item is sent - 1.
    EXPECT_EQ(taken, std::vector<int>{sent - 1});
    // A negative value is declined by the bypass and goes through the channel to the forwarder.
    EXPECT_TRUE(co_await tx.send(-3));
    { auto drop = std::move(tx); }
    while (auto v = co_await out_rx.async_receive()) delivered.push_back(*v);
    // Every item arrived exactly once, in order, by one way or the other.
    std::vector<int> expected;
    // Every item before the taken one arrived through the forwarder in order, then -3.
    for (int i = 100; i < sent - 1; ++i) expected.push_back(i);
    expected.push_back(-3);
    EXPECT_EQ(delivered, expected);
  }());
}

}  // namespace
}  // namespace vorn_common

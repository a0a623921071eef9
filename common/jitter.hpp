// Jittered stream writer: frames packets from a channel onto an outgoing byte
// stream, holding each one back for a random time when jitter is configured,
// so the timing of what leaves does not mirror the timing of what came in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/channel.hpp"
#include "common/config.hpp"
#include "common/log.hpp"
#include "common/packet.hpp"
#include "common/stream_framing.hpp"

namespace vorn_common {

inline constexpr std::size_t kJitterReadyCapacity = 1024;
// Packets may wait (in delay timers, or queued when there is no jitter) while
// the stream is slower than its input; beyond this many the excess is dropped
// rather than making the dispatcher (and through it the single router) wait.
inline constexpr std::size_t kMaxDelayedPackets = 4096;
// Packets shorter than an IPv4 header are never sent.
inline constexpr std::size_t kMinRelayedPacket = 20;

// A uniformly distributed delay in [min_ns, max_ns] (0 when max <= min), drawn
// without bias by rejection sampling from 64-bit values of `random64`.
uint64_t draw_jitter_delay(uint64_t min_ns, uint64_t max_ns,
                           const std::function<uint64_t()>& random64);
// Same, from the operating system's random source.
uint64_t draw_jitter_delay(uint64_t min_ns, uint64_t max_ns);

namespace jitter_detail {
extern const log::Target kLog;

template <class Stream>
void finish(Stream& s) {
  if constexpr (requires { s.finish(); }) s.finish();
}

// Bytes of frames gathered into one stream write. Every write costs a hop onto
// the stream's strand and back, so packets that queued up meanwhile share one.
inline constexpr std::size_t kWriteBatchBytes = 32 * 1024;

// Appends the frame of `payload`; a payload its length field cannot hold is
// dropped.
void append_frame(Bytes& batch, ByteView payload);

// Writes `first` and whatever else is queued on `input` right now (up to about
// kWriteBatchBytes) as one run of frames. False when the stream failed ("Stream
// write failed" is logged) or `prepare` ended the writer.
template <class Stream, class Prepare>
asio::awaitable<bool> write_queued(Packet first, Receiver<Packet>& input, Stream& out,
                                   Prepare& prepare, Bytes& batch) {
  batch.clear();
  bool go_on = true;
  std::optional<Packet> next(std::move(first));
  while (next) {
    if (next->size() >= kMinRelayedPacket) {
      auto payload = prepare(std::move(*next));
      if (!payload) {
        go_on = false;
        break;
      }
      append_frame(batch, payload->span());
    }
    if (batch.size() >= kWriteBatchBytes) break;
    next = input.try_receive();
  }
  if (batch.empty()) co_return go_on;
  auto [ec, n] = co_await asio::async_write(out, asio::buffer(batch.data(), batch.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    kLog.error("Stream write failed");
    co_return false;
  }
  co_return go_on;
}

struct DropCounter {
  std::atomic<std::size_t> in_flight{0};
  std::atomic<uint64_t> dropped{0};

  void drop() {
    auto n = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 1024 == 0) kLog.debug("Jitter queue full: {} packets dropped so far", n);
  }
};

}  // namespace jitter_detail

// Leaves packets as they are.
struct AsIs {
  std::optional<Packet> operator()(Packet p) const { return p; }
};

// Runs until the input is closed and every delayed packet has been written,
// or until a write fails ("Stream write failed"); then finishes the stream.
// Never fails itself. `prepare` turns each packet into the payload of its
// frame when it is written (the SSH transport seals it there, so sequence
// numbers follow the order on the wire); nullopt ends the writer.
template <class Stream, class Prepare = AsIs>
asio::awaitable<void> bridge_with_jitter(Receiver<Packet> input, Stream out, StealthConfig cfg,
                                         Prepare prepare = {}) {
  using jitter_detail::kLog;
  auto ex = co_await asio::this_coro::executor;
  auto stop_dispatch = input.closer();
  auto counters = std::make_shared<jitter_detail::DropCounter>();
  Bytes batch;

  if (cfg.max_jitter_ns <= cfg.min_jitter_ns) {
    // No jitter: no timer and no task per packet, and arrival order kept. The
    // forwarder still takes the input while a write waits, so a stream that
    // stalls (a client that stops reading) loses its own packets instead of
    // making the single router wait.
    auto [queue_tx, queue_rx] = make_channel<Packet>(kMaxDelayedPackets);
    auto forward = [input = std::move(input), queue_tx = std::move(queue_tx),
                    counters]() mutable -> asio::awaitable<void> {
      while (auto packet = co_await input.receive()) {
        if (packet->size() < kMinRelayedPacket) continue;
        auto sent = queue_tx.try_send(std::move(*packet));
        if (sent == TrySend::Full) counters->drop();
        if (sent == TrySend::Closed) break;
      }
    };
    asio::co_spawn(ex, std::move(forward), asio::detached);
    while (auto packet = co_await queue_rx.receive()) {
      if (!co_await jitter_detail::write_queued(std::move(*packet), queue_rx, out, prepare,
                                                batch)) {
        break;
      }
    }
    jitter_detail::finish(out);
    stop_dispatch.close();
    queue_rx.closer().close();
    co_return;
  }

  auto [ready_tx, ready_rx] = make_channel<Packet>(kJitterReadyCapacity);

  auto dispatch = [input = std::move(input), ready_tx = std::move(ready_tx), cfg, counters,
                   ex]() mutable -> asio::awaitable<void> {
    while (auto packet = co_await input.async_receive()) {
      if (packet->size() < kMinRelayedPacket) continue;
      if (counters->in_flight.load(std::memory_order_relaxed) >= kMaxDelayedPackets) {
        counters->drop();
        continue;
      }
      counters->in_flight.fetch_add(1, std::memory_order_relaxed);
      uint64_t delay = draw_jitter_delay(cfg.min_jitter_ns, cfg.max_jitter_ns);
      auto delayed = [packet = std::move(*packet), tx = ready_tx, delay,
                      counters]() mutable -> asio::awaitable<void> {
        if (delay != 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::nanoseconds(delay));
          co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        co_await tx.async_send(std::move(packet));
        counters->in_flight.fetch_sub(1, std::memory_order_relaxed);
      };
      asio::co_spawn(ex, std::move(delayed), asio::detached);
    }
  };
  asio::co_spawn(ex, std::move(dispatch), asio::detached);

  while (auto packet = co_await ready_rx.receive()) {
    if (!co_await jitter_detail::write_queued(std::move(*packet), ready_rx, out, prepare, batch)) {
      break;
    }
  }
  jitter_detail::finish(out);
  stop_dispatch.close();
  ready_rx.closer().close();
}

}  // namespace vorn_common

// Multi-producer, single-consumer channel for coroutines on an Asio executor.
//
// Unlike Asio 1.22's experimental channels, buffered items survive the last
// sender going away (the receiver drains them, then sees the end), a sender
// learns when the receiver is gone, and a capacity of kUnbounded never makes a
// sender wait. Completions are posted to the waiting coroutine's executor.
//
// Waits on a channel cannot be cancelled through Asio cancellation slots, so
// never put `async_receive` inside `||`; a receiver that must be stopped from
// elsewhere hands out a `Closer`.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn_common {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class TrySend { Ok, Full, Closed };

namespace channel_detail {

template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void post(Args... args) = 0;
};

template <class Handler, class... Args>
class CompletionImpl final : public Completion<Args...> {
 public:
  explicit CompletionImpl(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  // Deferred rather than posted: the waiter runs on this thread once the
  // current handler returns instead of waking another worker for it (a
  // context switch per hop, and several hops per packet).
  void post(Args... args) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::defer(ex, [h = std::move(handler_), w = std::move(work_),
                     ... a = std::move(args)]() mutable { h(std::move(a)...); });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::unique_ptr<Completion<std::optional<T>>> parked_receiver;
  std::shared_ptr<const std::function<bool(T&)>> bypass;
  struct ParkedSender {
    T item;
    std::unique_ptr<Completion<bool>> done;
  };
  std::deque<ParkedSender> parked_senders;

  bool closed_for_receiver() const { return senders == 0; }

  // Receiver gone: drop the buffer and release every waiting sender.
  void close_receiver() {
    std::deque<ParkedSender> waiting;
    std::unique_ptr<Completion<std::optional<T>>> rx;
    std::deque<T> dropped;
    std::shared_ptr<const std::function<bool(T&)>> no_bypass;
    {
      std::lock_guard lock(mu);
      if (!receiver_alive) return;
      receiver_alive = false;
      dropped.swap(items);
      no_bypass.swap(bypass);
      waiting.swap(parked_senders);
      rx = std::move(parked_receiver);
    }
    for (auto& w : waiting) w.done->post(false);
    if (rx) rx->post(std::nullopt);
  }
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Offers `v` without waiting.
  TrySend try_send(T v) const { return offer(v); }

  // Like try_send, but `v` is taken only on Ok and left as it was otherwise.
  TrySend offer(T& v) const {
    if (!s_) return TrySend::Closed;
    std::shared_ptr<const std::function<bool(T&)>> bypass;
    {
      std::unique_lock lock(s_->mu);
      if (!s_->receiver_alive) return TrySend::Closed;
      // An idle receiver has finished with everything sent before, so the
      // item may skip the queue without overtaking any of them.
      if (!s_->bypass || !s_->parked_receiver || !s_->items.empty()) return enqueue(v, lock);
      bypass = s_->bypass;
    }
    if ((*bypass)(v)) return TrySend::Ok;
    std::unique_lock lock(s_->mu);
    if (!s_->receiver_alive) return TrySend::Closed;
    return enqueue(v, lock);
  }

  // async_send for coroutines, without its round trip through the executor
  // when the item can go at once: only a full channel suspends the caller.
  asio::awaitable<bool> send(T v) {
    switch (offer(v)) {
      case TrySend::Ok:
        co_return true;
      case TrySend::Closed:
        co_return false;
      case TrySend::Full:
        break;
    }
    co_return co_await async_send(std::move(v));
  }

  // Sends `v`, waiting while the channel is full. Completes with false when
  // the receiver is gone (the item is dropped).
  template <class Token = const asio::use_awaitable_t<>&>
  auto async_send(T v, Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler, T item) {
          using H = std::decay_t<decltype(handler)>;
          auto done = std::make_unique<channel_detail::CompletionImpl<H, bool>>(std::move(handler));
          if (!s_) return done->post(false);
          std::unique_ptr<channel_detail::Completion<std::optional<T>>> rx;
          {
            std::lock_guard lock(s_->mu);
            if (!s_->receiver_alive) {
              // fall through to post(false) below
            } else if (s_->parked_receiver) {
              rx = std::move(s_->parked_receiver);
            } else if (s_->items.size() < s_->capacity) {
              s_->items.push_back(std::move(item));
              done->post(true);
              return;
            } else {
              s_->parked_senders.push_back({std::move(item), std::move(done)});
              return;
            }
          }
          if (rx) {
            rx->post(std::optional<T>(std::move(item)));
            done->post(true);
          } else {
            done->post(false);
          }
        },
        token, std::move(v));
  }

  // True once the receiver has gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  // The queue path of offer, entered with the lock held; a waiting receiver
  // gets the item after the lock is released.
  TrySend enqueue(T& v, std::unique_lock<std::mutex>& lock) const {
    if (s_->parked_receiver) {
      auto rx = std::move(s_->parked_receiver);
      lock.unlock();
      rx->post(std::optional<T>(std::move(v)));
      return TrySend::Ok;
    }
    if (s_->items.size() >= s_->capacity) return TrySend::Full;
    s_->items.push_back(std::move(v));
    return TrySend::Ok;
  }

  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) { add(); }

  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    std::unique_ptr<channel_detail::Completion<std::optional<T>>> rx;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0 && s_->items.empty()) rx = std::move(s_->parked_receiver);
    }
    if (rx) rx->post(std::nullopt);
    s_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (s_) s_->close_receiver();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() {
    if (s_) s_->close_receiver();
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Next item, or nullopt once every sender is gone and the buffer is drained
  // (or the channel was closed from the receiving side).
  template <class Token = const asio::use_awaitable_t<>&>
  auto async_receive(Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [this](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          auto done = std::make_unique<channel_detail::CompletionImpl<H, std::optional<T>>>(
              std::move(handler));
          if (!s_) return done->post(std::nullopt);
          std::optional<T> item;
          std::unique_ptr<channel_detail::Completion<bool>> unparked;
          {
            std::lock_guard lock(s_->mu);
            if (!s_->items.empty()) {
              item.emplace(std::move(s_->items.front()));
              s_->items.pop_front();
              if (!s_->parked_senders.empty()) {
                auto& w = s_->parked_senders.front();
                s_->items.push_back(std::move(w.item));
                unparked = std::move(w.done);
                s_->parked_senders.pop_front();
              }
            } else if (s_->receiver_alive && !s_->closed_for_receiver()) {
              assert(!s_->parked_receiver && "one receive at a time");
              s_->parked_receiver = std::move(done);
              return;
            }
          }
          if (unparked) unparked->post(true);
          done->post(std::move(item));
        },
        token);
  }

  // async_receive for coroutines; suspends only when nothing is queued.
  asio::awaitable<std::optional<T>> receive() {
    if (auto item = try_receive()) co_return item;
    co_return co_await async_receive();
  }

  // While this receiver waits with nothing queued, senders hand their items
  // to `fn` on their own thread instead of waking it (one executor round
  // trip and often a thread wake-up less per item). `fn` may run on several
  // threads at once; it returns false to leave the item to the channel.
  void set_bypass(std::function<bool(T&)> fn) {
    if (!s_) return;
    auto f = std::make_shared<const std::function<bool(T&)>>(std::move(fn));
    std::lock_guard lock(s_->mu);
    s_->bypass = std::move(f);
  }

  // Takes an item without waiting.
  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::optional<T> item;
    std::unique_ptr<channel_detail::Completion<bool>> unparked;
    {
      std::lock_guard lock(s_->mu);
      if (s_->items.empty()) return std::nullopt;
      item.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      if (!s_->parked_senders.empty()) {
        auto& w = s_->parked_senders.front();
        s_->items.push_back(std::move(w.item));
        unparked = std::move(w.done);
        s_->parked_senders.pop_front();
      }
    }
    if (unparked) unparked->post(true);
    return item;
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

  // Ends the channel from the receiving side, from any thread: a pending or
  // later receive completes with nullopt and senders see the receiver gone.
  class Closer {
   public:
    Closer() = default;
    void close() const {
      if (auto s = s_.lock()) s->close_receiver();
    }

   private:
    friend class Receiver;
    explicit Closer(std::weak_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
    std::weak_ptr<channel_detail::State<T>> s_;
  };
  Closer closer() const { return Closer(s_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}

  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vorn_common

// Bounded waits for tests that watch work done on the runtime's threads.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include <asio/co_spawn.hpp>

#include "common/runtime.hpp"

namespace vorn_test {

// Polls `pred` every few milliseconds until it holds or `limit` has passed;
// returns its last value.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace wait_detail {
[[noreturn]] inline void abort_hung(std::chrono::milliseconds limit) {
  std::cerr << "test task still running after " << limit.count() << " ms\n";
  std::abort();
}

// co_spawn needs a default-constructible result; Result has no empty state.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace wait_detail

// A task started on the runtime whose result the test collects later. A task
// that never ends leaves the test with nullopt, not a hang; it is destroyed
// with the runtime.
template <class T>
class Spawned {
 public:
  Spawned(vorn_common::Runtime& rt, asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<std::optional<T>>>();
    result_ = done->get_future();
    asio::co_spawn(rt.executor(), wait_detail::optional_of(std::move(task)),
                   [done](std::exception_ptr e, std::optional<T> v) {
                     if (e) {
                       done->set_exception(e);
                     } else {
                       done->set_value(std::move(v));
                     }
                   });
  }

  // Also true once the result has been taken.
  bool done() const {
    return !result_.valid() ||
           result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // The result, or nullopt when the task has not ended within `limit`.
  std::optional<T> get(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::future<std::optional<T>> result_;
};

// Spawned<void> reports completion as a bool.
template <>
class Spawned<void> {
 public:
  Spawned(vorn_common::Runtime& rt, asio::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    result_ = done->get_future();
    asio::co_spawn(rt.executor(), std::move(task), [done](std::exception_ptr e) {
      if (e) {
        done->set_exception(e);
      } else {
        done->set_value();
      }
    });
  }

  // Also true once the result has been taken.
  bool done() const {
    return !result_.valid() ||
           result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // True when the task ended within `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (result_.wait_for(limit) != std::future_status::ready) return false;
    result_.get();
    return true;
  }

 private:
  std::future<void> result_;
};

// Runs `task` to its end and returns its result. A task still running after
// `limit` aborts the test program: its frame may refer to the caller's locals.
template <class T>
T run_to_end(vorn_common::Runtime& rt, asio::awaitable<T> task,
             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if constexpr (std::is_void_v<T>) {
    if (!Spawned<void>(rt, std::move(task)).wait(limit)) wait_detail::abort_hung(limit);
  } else {
    auto r = Spawned<T>(rt, std::move(task)).get(limit);
    if (!r) wait_detail::abort_hung(limit);
    return std::move(*r);
  }
}

}  // namespace vorn_test

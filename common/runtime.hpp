// The task runtime: one io_context run by a fixed set of worker threads, a
// lazily growing pool for blocking calls, and supervision of long-running
// tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/channel.hpp"
#include "common/result.hpp"

namespace vorn_common {

inline constexpr int kWorkerThreads = 4;
inline constexpr std::size_t kMaxBlockingThreads = 512;

// Threads are started only when a job finds no idle thread, up to the limit,
// and leave again after sitting idle.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = kMaxBlockingThreads,
                        std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  std::size_t thread_count() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result (or the exception `f` threw).
//
// GCC 12 relocates a lambda or aggregate temporary that lives across a
// co_await bitwise, which corrupts members such as std::string: bind the
// lambda to a name first and pass it with std::move.
template <class F>
auto spawn_blocking(BlockingPool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // An exception_ptr first argument makes use_awaitable rethrow in the caller.
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool, &f](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          pool.post([h, fn = std::make_shared<F>(std::move(f))]() mutable {
            std::exception_ptr e;
            try {
              (*fn)();
            } catch (...) {
              e = std::current_exception();
            }
            // The handler owns the caller's coroutine: hand it over whole so it
            // is only ever touched on the caller's executor.
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h = std::move(h), e]() mutable { (*h)(e); });
          });
        },
        asio::use_awaitable);
  } else {
    auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<R>)>(
        [&pool, &f](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          pool.post([h, fn = std::make_shared<F>(std::move(f))]() mutable {
            std::exception_ptr e;
            std::optional<R> r;
            try {
              r.emplace((*fn)());
            } catch (...) {
              e = std::current_exception();
            }
            auto ex = asio::get_associated_executor(*h);
            asio::post(
                ex, [h = std::move(h), e, r = std::move(r)]() mutable { (*h)(e, std::move(r)); });
          });
        },
        asio::use_awaitable);
    co_return std::move(*value);
  }
}

class Runtime {
 public:
  // Starts `workers` threads running the io_context.
  static Result<std::unique_ptr<Runtime>> create(int workers = kWorkerThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return threads_.size(); }

  // Runs `task` as a task of the runtime and blocks the calling (non-worker)
  // thread until it ends; its exception is rethrown here.
  template <class R>
  R block_on(asio::awaitable<R> task) {
    std::promise<R> done;
    auto fut = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e, auto... r) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(r)...);
      }
    });
    return fut.get();
  }

 private:
  explicit Runtime(int workers);
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

// Watches a set of long-running tasks. `wait` returns when all have ended
// normally, or as soon as one ends by an exception escaping it.
class Supervisor {
 public:
  explicit Supervisor(asio::any_io_executor ex);
  // `task` is a callable returning asio::awaitable<void>, passed uncalled.
  template <class Task>
  void spawn(std::string name, Task task) {
    ++started_;
    asio::co_spawn(ex_, std::move(task),
                   [tx = tx_, name = std::move(name)](std::exception_ptr e) mutable {
                     tx.try_send(Ended{std::move(name), e});
                   });
  }
  asio::awaitable<Status> wait();

 private:
  struct Ended {
    std::string name;
    std::exception_ptr crash;
  };
  asio::any_io_executor ex_;
  std::size_t started_ = 0;
  Sender<Ended> tx_;
  Receiver<Ended> rx_;
};

}  // namespace vorn_common

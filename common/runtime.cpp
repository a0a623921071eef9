/*
 * Implements the blocking pool, the runtime's thread start-up and teardown, and supervision.
 * BlockingPool keeps its queue and counters in a Shared block under one mutex. post enqueues and
 * either wakes an idle worker or starts a detached thread; a worker exits after idle_exit without
 * work, or once stopping is set and the queue is empty. Runtime keeps its io_context alive with a
 * work guard until destruction.
 */
#include "common/runtime.hpp"

#include <csignal>

namespace vorn_common {

struct BlockingPool::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  std::chrono::milliseconds idle_exit;
  bool stopping = false;
  std::condition_variable all_gone;

  // Threads hold the shared state, so the pool object may go away first.
  static void worker(std::shared_ptr<Shared> s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->jobs.empty()) {
        if (s->stopping) break;
        // A worker counts as idle only while it waits; post uses this count to decide between
        // waking a thread and starting one.
        ++s->idle;
        bool got =
            s->cv.wait_for(lock, s->idle_exit, [&] { return !s->jobs.empty() || s->stopping; });
        --s->idle;
        // Timed out with no work, so the thread exits and the pool shrinks.
        if (!got) break;
        continue;
      }
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures before the lock is retaken.
      job = nullptr;
      lock.lock();
    }
    --s->threads;
    s->all_gone.notify_all();
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_threads = max_threads;
  shared_->idle_exit = idle_exit;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->cv.notify_all();
  // Workers leave only once the queue is empty, so jobs already queued still run before this
  // returns.
  shared_->all_gone.wait(lock, [&] { return shared_->threads == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::lock_guard lock(shared_->mu);
  shared_->jobs.push_back(std::move(job));
  // If the idle workers can cover every queued job, one is woken. Otherwise a thread starts if
  // under max_threads; at the limit the job waits in the queue.
  if (shared_->idle >= shared_->jobs.size()) {
    shared_->cv.notify_one();
    return;
  }
  if (shared_->threads < shared_->max_threads) {
    ++shared_->threads;
    std::thread(&Shared::worker, shared_).detach();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

Runtime::Runtime(int workers) : io_(workers) {}

Result<std::unique_ptr<Runtime>> Runtime::create(int workers) {
  // A write to a closed socket must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(workers));
    rt->guard_.emplace(rt->io_.get_executor());
    for (int i = 0; i < workers; ++i) {
      rt->threads_.emplace_back([io = &rt->io_] { io->run(); });
    }
  } catch (const std::exception& e) {
    return fail(std::string("Failed building the Runtime: ") + e.what());
  }
  return rt;
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

Supervisor::Supervisor(asio::any_io_executor ex) : ex_(std::move(ex)) {
  auto [tx, rx] = make_channel<Ended>(kUnbounded);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

asio::awaitable<Status> Supervisor::wait() {
  // One end report is expected per spawned task; the first crash returns at once.
  for (std::size_t done = 0; done < started_; ++done) {
    auto ended = co_await rx_.async_receive();
    if (!ended) break;
    if (ended->crash) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(ended->crash);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      co_return fail(ended->name + " task failed: " + what);
    }
  }
  co_return Status{};
}

}  // namespace vorn_common

/*
 * Simulates a datagram network in memory: every socket on a link shares one State whose mutex
 * guards the address table, the conditions, the random generator, the counters and each socket's
 * queue. try_send looks up the destination by address, draws for would-block, loss, duplication
 * and reordering, and appends datagrams to the receiver's queue, waking its pending wait_readable.
 * Reordered copies are delivered later from a timer on the link's executor. The table holds
 * sockets weakly, so datagrams sent to a destroyed socket count as dropped.
 */
#include "tests/support/memory_link.hpp"

#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>

#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn_test {

using vorn_common::ByteView;
using vorn_common::Packet;
using vorn_common::RecvSlot;
using vorn_common::SendItem;
using vorn_common::SocketAddr;

namespace {
struct Datagram {
  Packet data;
  SocketAddr from;
};
}  // namespace

struct MemoryLink::State {
  State(asio::any_io_executor e, LinkConditions c) : ex(std::move(e)), cond(c), rng(c.seed) {}

  // Each condition is a probability compared with a fresh draw in [0, 1); all draws come from one
  // generator seeded by cond.seed, so the same sequence of sends gives the same outcomes.
  double draw() { return std::uniform_real_distribution<double>(0, 1)(rng); }
  void deliver_locked(Socket& dest, Datagram d);

  asio::any_io_executor ex;
  std::mutex mu;
  LinkConditions cond;
  std::mt19937_64 rng;
  std::unordered_map<SocketAddr, std::weak_ptr<Socket>, vorn_common::SocketAddrHash> sockets;
  Stats stats;
};

// Everything below is guarded by State::mu.
class MemoryLink::Socket final : public vorn_common::DatagramSocket,
                                 public std::enable_shared_from_this<Socket> {
 public:
  // wake_ is built from link_->ex, which works because link_ is declared before wake_ and so is
  // initialised first.
  Socket(std::shared_ptr<State> link, SocketAddr a)
      : link_(std::move(link)), addr(a), wake_(link_->ex) {}

  std::size_t try_receive(std::span<RecvSlot> slots) override {
    std::lock_guard lock(link_->mu);
    std::size_t n = 0;
    while (n < slots.size() && !queue.empty()) {
      Datagram d = std::move(queue.front());
      queue.pop_front();
      // A datagram larger than its slot is discarded, not truncated, and the same slot is offered
      // to the next one.
      if (d.data.size() > slots[n].buf.size()) continue;
      std::copy(d.data.begin(), d.data.end(), slots[n].buf.begin());
      slots[n].len = d.data.size();
      slots[n].from = d.from;
      ++n;
    }
    return n;
  }

  // The wait is a timer wait so that the io_context owns it: a wait still
  // pending when the runtime goes away is destroyed with it.
  asio::awaitable<void> wait_readable() override {
    // Under the lock the timer is set to expire at once when data is already queued, otherwise
    // never, so a datagram arriving between try_receive and this wait is not missed; wake_locked
    // cancels the timer for later arrivals.
    auto init = [this](auto handler) {
      std::lock_guard lock(link_->mu);
      woken_ = !queue.empty();
      wake_.expires_at(asio::steady_timer::time_point::max());
      if (woken_) wake_.expires_at(asio::steady_timer::time_point::min());
      wake_.async_wait(std::move(handler));
    };
    auto [ec] = co_await asio::async_initiate<
        const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>&, void(std::error_code)>(
        std::move(init), asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard lock(link_->mu);
    // A cancel from wake_locked completes with operation_aborted while woken_ is set, which is
    // swallowed and reset; an error with woken_ clear is thrown.
    if (ec && !std::exchange(woken_, false)) throw std::system_error(ec);
  }

  void wake_locked() {
    woken_ = true;
    wake_.cancel();
  }

  std::size_t try_send(std::span<const SendItem> items) override {
    auto& st = *link_;
    std::lock_guard lock(st.mu);
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Returning i reports that only the first i items were taken; the rest are untouched, and
      // sent counts only taken items.
      if (st.cond.would_block > 0 && st.draw() < st.cond.would_block) return i;
      ++st.stats.sent;
      std::shared_ptr<Socket> dest;
      if (auto it = st.sockets.find(items[i].to); it != st.sockets.end()) dest = it->second.lock();
      // A destination that is unknown or already destroyed is counted as dropped, the same as a
      // lost datagram.
      if (!dest || (st.cond.loss > 0 && st.draw() < st.cond.loss)) {
        ++st.stats.dropped;
        continue;
      }
      int copies = 1;
      if (st.cond.duplicate > 0 && st.draw() < st.cond.duplicate) {
        ++st.stats.duplicated;
        copies = 2;
      }
      // The sender address is this socket's current addr, so after rebind the receiver sees the
      // new address.
      const Datagram d{Packet::copy(items[i].data), addr};
      for (int c = 0; c < copies; ++c) {
        // Each copy draws separately, so with duplication one copy can arrive on time and the
        // other late.
        if (st.cond.reorder > 0 && st.draw() < st.cond.reorder) {
          ++st.stats.reordered;
          // The timer keeps itself alive through its own handler's capture; the destination is
          // held weakly so a socket destroyed in the meantime is skipped, and delivery still goes
          // through the queue limit.
          auto timer = std::make_shared<asio::steady_timer>(st.ex, st.cond.reorder_delay);
          timer->async_wait([timer, link = link_, to = std::weak_ptr<Socket>(dest), d](auto) {
            std::lock_guard l(link->mu);
            if (auto s = to.lock()) link->deliver_locked(*s, d);
          });
        } else {
          st.deliver_locked(*dest, d);
        }
      }
    }
    // Dropped items are reported as sent too; only would-block shortens the count.
    return items.size();
  }

  asio::awaitable<void> wait_writable() override {
    // Room comes back at once; yield so a retry loop cannot starve others.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  SocketAddr local_address() const override {
    std::lock_guard lock(link_->mu);
    return addr;
  }

  std::shared_ptr<State> link_;
  SocketAddr addr;
  std::deque<Datagram> queue;

 private:
  asio::steady_timer wake_;
  bool woken_ = false;
};

// A full queue drops the newest datagram: with queue_limit 16384 and 16384 queued, the next one is
// counted as dropped.
void MemoryLink::State::deliver_locked(Socket& dest, Datagram d) {
  if (dest.queue.size() >= cond.queue_limit) {
    ++stats.dropped;
    return;
  }
  dest.queue.push_back(std::move(d));
  dest.wake_locked();
}

MemoryLink::MemoryLink(asio::any_io_executor ex, LinkConditions c)
    : state_(std::make_shared<State>(std::move(ex), c)) {}

MemoryLink::~MemoryLink() = default;

std::shared_ptr<MemoryLink> MemoryLink::create(asio::any_io_executor ex, LinkConditions c) {
  // new is used because the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<MemoryLink>(new MemoryLink(std::move(ex), c));
}

std::shared_ptr<vorn_common::DatagramSocket> MemoryLink::add_socket(const SocketAddr& addr) {
  auto s = std::make_shared<Socket>(state_, addr);
  std::lock_guard lock(state_->mu);
  // A second socket at the same address replaces the table entry; the earlier socket stays alive
  // but is no longer reached.
  state_->sockets[addr] = s;
  return s;
}

void MemoryLink::rebind(const std::shared_ptr<vorn_common::DatagramSocket>& socket,
                        const SocketAddr& addr) {
  auto s = std::dynamic_pointer_cast<Socket>(socket);
  // A socket that is not this link's Socket type is ignored.
  if (!s) return;
  std::lock_guard lock(state_->mu);
  // Erasing the old entry first means nothing reaches the socket there afterwards; if another
  // socket held addr, the table now points to this one.
  state_->sockets.erase(s->addr);
  s->addr = addr;
  state_->sockets[addr] = s;
}

void MemoryLink::set_conditions(const LinkConditions& c) {
  std::lock_guard lock(state_->mu);
  state_->cond = c;
}

MemoryLink::Stats MemoryLink::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

}  // namespace vorn_test

/*
 * Keeps pending key exchanges and expires them. A TempDHInfo records the client fingerprint,
 * creation time and shared key, and wipes the key when destroyed. purge_expired_dh_sessions
 * removes stale entries in one pass, and clear_expired_dh_sessions repeats that pass on a timer
 * for as long as the coroutine runs.
 */
#include "server/dh_sessions.hpp"

#include <utility>

#include <sodium.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace vorn_server {

namespace {
constexpr vorn_common::log::Target kLog("vorn_server::server");
}  // namespace

TempDHInfo::TempDHInfo(std::string fingerprint, std::chrono::steady_clock::time_point created,
                       const std::array<uint8_t, 32>& key)
    : client_fingerprint(std::move(fingerprint)), created_at(created), shared_key(key) {}

// std::array copies and moves by value, so every copy, moved-from ones included, wipes its own
// bytes.
TempDHInfo::~TempDHInfo() { sodium_memzero(shared_key.data(), shared_key.size()); }

void purge_expired_dh_sessions(TempDhMap& map, std::chrono::steady_clock::time_point now) {
  std::size_t remaining = 0;
  map.for_each_shard_write([&](TempDhMap::ShardView& shard) {
    shard.erase_if([now](const vorn_common::SocketAddr&, const TempDHInfo& info) {
      return now - info.created_at > kDhSessionMaxAge;
    });
    // The total is summed shard by shard under successive locks, so it is not one atomic snapshot
    // of the map.
    remaining += shard.size();
  });
  if (remaining > 0 && kLog.enabled(vorn_common::log::Level::Debug)) {
    kLog.debug("Active temporary DH sessions: {}", remaining);
  }
}

asio::awaitable<void> clear_expired_dh_sessions(std::shared_ptr<TempDhMap> map, SteadyClock clock) {
  kLog.info("Temporary DH state cleanup task started.");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kDhCleanupInterval);
    co_await timer.async_wait(asio::use_awaitable);
    purge_expired_dh_sessions(*map, clock ? clock() : std::chrono::steady_clock::now());
  }
}

}  // namespace vorn_server

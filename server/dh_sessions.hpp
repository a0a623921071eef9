// Key exchanges waiting for their authentication request, per client address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/net.hpp"
#include "common/sharded_map.hpp"

namespace vorn_server {

// A pending key exchange older than this is dropped by the clean-up.
inline constexpr std::chrono::seconds kDhSessionMaxAge{30};
inline constexpr std::chrono::seconds kDhCleanupInterval{10};

struct TempDHInfo {
  TempDHInfo(std::string fingerprint, std::chrono::steady_clock::time_point created,
             const std::array<uint8_t, 32>& key);
  TempDHInfo(const TempDHInfo&) = default;
  TempDHInfo(TempDHInfo&&) = default;
  TempDHInfo& operator=(const TempDHInfo&) = default;
  TempDHInfo& operator=(TempDHInfo&&) = default;
  ~TempDHInfo();  // wipes the key

  std::string client_fingerprint;
  std::chrono::steady_clock::time_point created_at;
  std::array<uint8_t, 32> shared_key;
};

using TempDhMap = vorn_common::ShardedMap<vorn_common::SocketAddr, TempDHInfo>;

// One pass: removes the entries more than kDhSessionMaxAge older than `now`
// (an entry exactly that old stays), one shard at a time under its write
// lock. Logs the number left at debug level when there are any.
void purge_expired_dh_sessions(TempDhMap& map, std::chrono::steady_clock::time_point now);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Runs forever: a pass every kDhCleanupInterval, timed from the end of the
// previous pass. An empty `clock` means the steady clock.
asio::awaitable<void> clear_expired_dh_sessions(std::shared_ptr<TempDhMap> map,
                                                SteadyClock clock = {});

}  // namespace vorn_server

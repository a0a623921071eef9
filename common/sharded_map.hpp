// Sharded concurrent hash map and set.
//
// Each shard is an unordered_map behind its own reader-writer lock. Every
// operation takes one shard lock and runs a plain callable under it, so no
// lock can be held across a co_await, and no operation holds two locks.
//
// Keys are hashed with SipHash under a key drawn once per process, so peers
// that choose keys (socket addresses, prefixes) cannot aim them at one
// bucket. Values removed or replaced are handed back to the caller and thus
// destroyed after the lock is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/net.hpp"

namespace vorn_common {

// SipHash-2-4 of `bytes` under the process-wide random key.
uint64_t keyed_hash_bytes(const void* bytes, std::size_t len) noexcept;

// Randomly keyed hash of a key's bytes. Specialised for the key types the
// maps use; any other key goes through `SeededHash` below.
template <class K>
struct KeyedHash;

template <class K>
requires std::is_integral_v<K>
struct KeyedHash<K> {
  uint64_t operator()(K k) const noexcept { return keyed_hash_bytes(&k, sizeof k); }
};

template <>
struct KeyedHash<std::string> {
  uint64_t operator()(std::string_view s) const noexcept {
    return keyed_hash_bytes(s.data(), s.size());
  }
};

template <std::size_t N>
struct KeyedHash<std::array<uint8_t, N>> {
  uint64_t operator()(const std::array<uint8_t, N>& a) const noexcept {
    return keyed_hash_bytes(a.data(), N);
  }
};

template <>
struct KeyedHash<SocketAddr> {
  uint64_t operator()(const SocketAddr& a) const noexcept;
};

// Mixes the random key into the result of an ordinary hash function. Weaker
// than KeyedHash (collisions of `Hash` stay collisions) but works for any key.
template <class K, class Hash>
struct SeededHash {
  uint64_t operator()(const K& k) const noexcept {
    uint64_t h = static_cast<uint64_t>(Hash{}(k));
    return keyed_hash_bytes(&h, sizeof h);
  }
};

namespace sharded_detail {

template <class K, class Hash>
struct HasherFor {
  using type = SeededHash<K, Hash>;
};
template <class K>
struct HasherFor<K, KeyedHash<K>> {
  using type = KeyedHash<K>;
};

// Shard entries carry their hash so it is computed once per operation.
template <class K>
struct HashedKey {
  K key;
  uint64_t hash;
};
template <class K>
struct HashedRef {
  const K* key;
  uint64_t hash;
};

struct PassHash {
  using is_transparent = void;
  template <class H>
  std::size_t operator()(const H& h) const noexcept {
    return static_cast<std::size_t>(h.hash);
  }
};

template <class K>
struct KeyEq {
  using is_transparent = void;
  static const K& key_of(const HashedKey<K>& h) { return h.key; }
  static const K& key_of(const HashedRef<K>& h) { return *h.key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && key_of(a) == key_of(b);
  }
};

}  // namespace sharded_detail

template <class K, class V, class Hash = KeyedHash<K>, std::size_t kShards = 32>
class ShardedMap {
  static_assert((kShards & (kShards - 1)) == 0, "shard count must be a power of two");
  using Hasher = typename sharded_detail::HasherFor<K, Hash>::type;
  using Key = sharded_detail::HashedKey<K>;
  using Ref = sharded_detail::HashedRef<K>;
  using Table = std::unordered_map<Key, V, sharded_detail::PassHash, sharded_detail::KeyEq<K>>;

 public:
  // One shard's entries, handed to `for_each_shard_write` under its write lock.
  class ShardView {
   public:
    std::size_t size() const { return table_.size(); }
    // Removes every entry for which pred(key, value) is true; returns how many.
    template <class Pred>
    std::size_t erase_if(Pred&& pred) {
      std::size_t n = 0;
      for (auto it = table_.begin(); it != table_.end();) {
        if (pred(std::as_const(it->first.key), std::as_const(it->second))) {
          it = table_.erase(it);
          ++n;
        } else {
          ++it;
        }
      }
      return n;
    }
    template <class Fn>
    void for_each(Fn&& fn) {
      for (auto& [k, v] : table_) fn(std::as_const(k.key), v);
    }

   private:
    friend class ShardedMap;
    explicit ShardView(Table& t) : table_(t) {}
    Table& table_;
  };

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Calls fn(const V&) under the shard's read lock if `key` is present.
  // Returns whether it was present (for a void fn) or fn's result.
  template <class Fn>
  auto with_read(const K& key, Fn&& fn) const {
    using R = std::invoke_result_t<Fn&, const V&>;
    const uint64_t h = Hasher{}(key);
    const Shard& s = shard(h);
    std::shared_lock lock(s.mu);
    auto it = s.table.find(Ref{&key, h});
    if constexpr (std::is_void_v<R>) {
      if (it == s.table.end()) return false;
      fn(std::as_const(it->second));
      return true;
    } else {
      if (it == s.table.end()) return std::optional<R>();
      return std::optional<R>(fn(std::as_const(it->second)));
    }
  }

  // Calls fn(V&) under the shard's write lock if `key` is present.
  template <class Fn>
  bool with_write(const K& key, Fn&& fn) {
    const uint64_t h = Hasher{}(key);
    Shard& s = shard(h);
    std::unique_lock lock(s.mu);
    auto it = s.table.find(Ref{&key, h});
    if (it == s.table.end()) return false;
    fn(it->second);
    return true;
  }

  std::optional<V> get(const K& key) const {
    return with_read(key, [](const V& v) { return v; });
  }

  bool contains(const K& key) const {
    return with_read(key, [](const V&) {});
  }

  // Stores `value` under `key`; returns the value it replaced.
  std::optional<V> insert_or_assign(K key, V value) {
    const uint64_t h = Hasher{}(key);
    Shard& s = shard(h);
    std::optional<V> old;
    std::unique_lock lock(s.mu);
    auto it = s.table.find(Ref{&key, h});
    if (it != s.table.end()) {
      old.emplace(std::exchange(it->second, std::move(value)));
    } else {
      s.table.emplace(Key{std::move(key), h}, std::move(value));
    }
    return old;
  }

  // Stores `value` only if `key` is absent; returns whether it did.
  bool insert_if_absent(K key, V value) {
    const uint64_t h = Hasher{}(key);
    Shard& s = shard(h);
    std::unique_lock lock(s.mu);
    return s.table.try_emplace(Key{std::move(key), h}, std::move(value)).second;
  }

  std::optional<V> remove(const K& key) {
    return remove_if(key, [](const V&) { return true; });
  }

  // Removes the entry only when pred(value) holds; returns the removed value.
  template <class Pred>
  std::optional<V> remove_if(const K& key, Pred&& pred) {
    const uint64_t h = Hasher{}(key);
    Shard& s = shard(h);
    std::optional<V> out;
    std::unique_lock lock(s.mu);
    auto it = s.table.find(Ref{&key, h});
    if (it == s.table.end() || !pred(std::as_const(it->second))) return out;
    out.emplace(std::move(it->second));
    s.table.erase(it);
    return out;
  }

  // Calls fn(ShardView&) for each shard in turn, under that shard's write lock.
  template <class Fn>
  void for_each_shard_write(Fn&& fn) {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      ShardView view(s.table);
      fn(view);
    }
  }

  // Sum over the shards, each read under its own lock: exact only when no
  // writer runs at the same time.
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.table.size();
    }
    return n;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Table table;
  };
  Shard& shard(uint64_t h) { return shards_[h >> 32 & (kShards - 1)]; }
  const Shard& shard(uint64_t h) const { return shards_[h >> 32 & (kShards - 1)]; }

  std::array<Shard, kShards> shards_;
};

template <class K, class Hash = KeyedHash<K>, std::size_t kShards = 32>
class ShardedSet {
 public:
  // Adds `key` unless present; returns whether it was added. Testing and
  // marking happen in one step, so two callers never both succeed.
  bool insert(K key) { return map_.insert_if_absent(std::move(key), Unit{}); }
  bool remove(const K& key) { return map_.remove(key).has_value(); }
  bool contains(const K& key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }

 private:
  struct Unit {};
  ShardedMap<K, Unit, Hash, kShards> map_;
};

}  // namespace vorn_common

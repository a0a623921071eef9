/*
 * Exercises IpPool, which hands out host addresses inside a network and mask while never giving
 * out the network address, the gateway or the server address. The tests fix the order: the lowest
 * free address comes first, and a released address is reused before any higher one. They check the
 * exact yield for full, tiny and unmasked networks, and that allocate called from several threads
 * at once never returns the same address twice.
 */
#include "server/ip_pool.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net.hpp"

namespace vorn_server {
namespace {

// Turns a dotted-quad literal into the uint32_t form that IpPool takes and compares against.
uint32_t ip(const char* text) { return *vorn_common::parse_ipv4(text); }

IpPool default_pool() {
  return IpPool(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.2"), 1400);
}

TEST(IpPoolTest, DefaultNetworkHandsOutEveryHostAddressLowestFirst) {
  IpPool pool = default_pool();
  for (uint32_t host = 3; host <= 255; ++host) {
    auto a = pool.allocate();
    ASSERT_TRUE(a) << "allocation for ." << host;
    EXPECT_EQ(*a, ip("10.0.0.0") | host);
  }
  // 253 addresses: .3 up to .255 inclusive, never .0, .1 or .2.
  EXPECT_EQ(pool.used_count(), 253u);
  // Once .255 is taken the pool is exhausted, and allocate returns an empty result instead of
  // wrapping around.
  EXPECT_FALSE(pool.allocate());
}

TEST(IpPoolTest, ReleasedAddressIsReusedBeforeHigherOnes) {
  IpPool pool = default_pool();
  for (int i = 0; i < 5; ++i) pool.allocate();  // .3 .. .7
  pool.release(ip("10.0.0.4"));
  pool.release(ip("10.0.0.200"));  // never handed out: no effect
  EXPECT_EQ(pool.allocate(), ip("10.0.0.4"));
  // After the released .4 is used up, allocation continues at .8, right after the highest address
  // handed out.
  EXPECT_EQ(pool.allocate(), ip("10.0.0.8"));
}

TEST(IpPoolTest, SmallAndOddNetworks) {
  struct Case {
    const char* name;
    const char* net;
    const char* mask;
    const char* gateway;
    const char* server;
    std::vector<const char*> expected;
  };
  const Case cases[] = {
      {.name = "/30 leaves one address",
       .net = "192.168.5.0",
       .mask = "255.255.255.252",
       .gateway = "192.168.5.1",
       .server = "192.168.5.2",
       .expected = {"192.168.5.3"}},
      {.name = "/32 has no host addresses",
       .net = "10.1.1.0",
       .mask = "255.255.255.255",
       .gateway = "10.1.1.2",
       .server = "10.1.1.3",
       .expected = {}},
      // The network is used as configured, without masking: host bits set
      // in it make several counters produce the same candidate.
      {.name = "unmasked network",
       .net = "10.0.0.5",
       .mask = "255.255.255.248",
       .gateway = "10.0.0.1",
       .server = "10.0.0.2",
       .expected = {"10.0.0.5", "10.0.0.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpPool pool(ip(c.net), ip(c.mask), ip(c.gateway), ip(c.server), 1400);
    // In the unmasked case only .5 and .7 come out, each once, so candidates that coincide are not
    // handed out twice.
    for (const char* want : c.expected) EXPECT_EQ(pool.allocate(), ip(want));
    EXPECT_FALSE(pool.allocate());
  }
}

TEST(IpPoolTest, ConcurrentAllocationsNeverCollide) {
  // A /22: 1021 addresses for 8 threads racing for them.
  IpPool pool(ip("10.8.0.0"), ip("255.255.252.0"), ip("10.8.0.1"), ip("10.8.0.2"), 1400);
  constexpr int kThreads = 8;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, so only the pool is shared between the threads.
    threads.emplace_back([&pool, &mine = got[t]] {
      while (auto a = pool.allocate()) mine.push_back(*a);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "an address was handed out twice";
  EXPECT_EQ(all.size(), 1021u);
  EXPECT_EQ(all.front(), ip("10.8.0.3"));
  EXPECT_EQ(all.back(), ip("10.8.3.255"));
}

}  // namespace
}  // namespace vorn_server

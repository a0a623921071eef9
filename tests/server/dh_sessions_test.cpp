/*
 * Checks that purge_expired_dh_sessions removes the temporary DH entries whose age is strictly
 * over thirty seconds at the time it is given, and that it logs the remaining count only while
 * entries remain. Every entry is stamped as now minus its age, so one clock reading drives every
 * boundary. The later calls move the purge time forward instead of rebuilding the map.
 */
#include "server/dh_sessions.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace vorn_server {
namespace {

using std::chrono::seconds;
using vorn_common::SocketAddr;

SocketAddr addr(unsigned short port) {
  return SocketAddr(asio::ip::make_address("192.0.2.1"), port);
}

TEST(DhSessionsTest, PassDropsOnlyEntriesOlderThanThirtySeconds) {
  vorn_test::LogCapture log("debug");
  TempDhMap map;
  const auto now = std::chrono::steady_clock::now();
  const std::array<uint8_t, 32> key{};
  struct Entry {
    unsigned short port;
    std::chrono::nanoseconds age;
    bool stays;
  };
  // The boundary pair decides the rule: thirty seconds plus one nanosecond is dropped while
  // exactly thirty seconds stays, so entries go only when their age is greater than thirty
  // seconds.
  const Entry entries[] = {
      {1, seconds(31), false}, {2, seconds(30) + std::chrono::nanoseconds(1), false},
      {3, seconds(30), true},  {4, seconds(29), true},
      {5, seconds(0), true},
  };
  for (const auto& e : entries) {
    map.insert_or_assign(addr(e.port), TempDHInfo("fp", now - e.age, key));
  }
  purge_expired_dh_sessions(map, now);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.port);
    EXPECT_EQ(map.contains(addr(e.port)), e.stays);
  }
  EXPECT_EQ(log.count("Active temporary DH sessions: 3"), 1u);

  // Ten seconds on, the 29-second entry is gone as well.
  purge_expired_dh_sessions(map, now + seconds(10));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(log.contains("Active temporary DH sessions: 1"));

  log.clear();
  // At +60 s every entry is past the limit. The empty capture shows that a purge leaving nothing
  // writes no log line at all.
  purge_expired_dh_sessions(map, now + seconds(60));
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace vorn_server

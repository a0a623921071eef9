/*
 * Checks the logging layer. format_record turns a timestamp, level, target and message into a
 * line: an ISO UTC time, a level padded to five characters, and continuation lines indented by
 * four spaces. resolve_level picks a target's level from a filter string. Target objects emit only
 * records their filter lets through, including an optional regex after a slash. Records written
 * from several threads at once come out whole.
 */
#include "common/log.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace vorn_common::log {
namespace {

TEST(LogTest, RecordFormat) {
  // Multi-line messages keep the record header on the first line only, and later lines are
  // indented by four spaces.
  EXPECT_EQ(format_record(1738324800, Level::Info, "vorn_server::server",
                          "Unified UDP Listener Started On: 0.0.0.0:8443"),
            "[2025-01-31T12:00:00Z INFO  vorn_server::server] Unified UDP Listener Started On: "
            "0.0.0.0:8443\n");
  EXPECT_EQ(format_record(0, Level::Warn, "t", "a\nb"),
            "[1970-01-01T00:00:00Z WARN  t] a\n    b\n");
  EXPECT_EQ(format_record(0, Level::Error, "t", "x"), "[1970-01-01T00:00:00Z ERROR t] x\n");
  EXPECT_EQ(format_record(0, Level::Debug, "t", "x"), "[1970-01-01T00:00:00Z DEBUG t] x\n");
  EXPECT_EQ(format_record(0, Level::Trace, "t", "x"), "[1970-01-01T00:00:00Z TRACE t] x\n");
}

TEST(LogTest, FilterResolution) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
  };
  // Per these cases, a bare level applies to every target, and the most specific module prefix
  // wins whatever its position. A filter naming only other modules leaves a target Off, and a bare
  // module name means Trace. Level names ignore case, an empty filter yields Error, and a regex
  // after "/" does not change the level.
  const Case cases[] = {
      {"info", "vorn_server::server", Level::Info},
      {"debug", "vorn_common::atun", Level::Debug},
      {"off", "vorn_server::server", Level::Off},
      {"warn,vorn_server=debug", "vorn_server::auth_handler", Level::Debug},
      {"warn,vorn_server=debug", "vorn_common::atun", Level::Warn},
      {"vorn_server=debug,vorn_server::auth_handler=trace", "vorn_server::auth_handler",
       Level::Trace},
      {"vorn_server::auth_handler=trace,vorn_server=error", "vorn_server::auth_handler",
       Level::Trace},
      {"vorn_server=error", "vorn_common::jitter", Level::Off},
      {"vorn_common::jitter", "vorn_common::jitter", Level::Trace},
      {"INFO", "x", Level::Info},
      {"", "x", Level::Error},
      {"info/Registry", "vorn_server::client_registry", Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(resolve_level(c.filter, c.target), c.level);
  }
}

// Targets are constexpr, so they can be used from any thread without setup.
constexpr Target kRegistry("vorn_server::client_registry");
constexpr Target kJitter("vorn_common::jitter");

TEST(LogTest, LevelsAndRegexSuffixFilterRecords) {
  {
    // vorn_common=error overrides the general info level for the jitter target, hiding its warn
    // record.
    vorn_test::LogCapture cap("info,vorn_common=error");
    kRegistry.debug("hidden");
    kRegistry.info("shown");
    kJitter.warn("hidden too");
    kJitter.error("Stream write failed");
    EXPECT_EQ(cap.count("hidden"), 0u);
    EXPECT_EQ(cap.count("INFO  vorn_server::client_registry] shown"), 1u);
    EXPECT_EQ(cap.count("ERROR vorn_common::jitter] Stream write failed"), 1u);
  }
  {
    // Text after the slash is a regex on the message, so only records starting with "[Registry]"
    // pass.
    vorn_test::LogCapture cap("info/^\\[Registry\\]");
    kRegistry.info("[Registry] Client 10.0.0.3 removed.");
    kRegistry.info("something else");
    EXPECT_EQ(cap.lines().size(), 1u);
    EXPECT_TRUE(cap.contains("[Registry] Client 10.0.0.3 removed."));
  }
}

TEST(LogTest, ConcurrentRecordsStayWhole) {
  vorn_test::LogCapture cap("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) kRegistry.info("thread {} record {}\nsecond line {}", t, i, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.lines();
  // 8 threads × 500 records × 2 lines each: 8000 lines.
  ASSERT_EQ(lines.size(), 8u * 500u * 2u);
  // Each even line must start a record, and the next line must be that record's own continuation,
  // so records from different threads never interleave.
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].rfind("[", 0), 0u) << lines[i];
    ASSERT_NE(lines[i].find("] thread "), std::string::npos) << lines[i];
    // 7 is the length of "record ", so n is the record number that the continuation line must
    // repeat.
    auto n = lines[i].substr(lines[i].find("record ") + 7);
    ASSERT_EQ(lines[i + 1], "    second line " + n);
  }
}

}  // namespace
}  // namespace vorn_common::log

// Process-wide logging facade.
//
// Every record is one whole line on standard error:
//   [2025-01-31T12:00:00Z INFO  vorn_server::server] message
// Continuation lines of a multi-line message are indented by four spaces.
// Each module declares one `Target` named after its namespace path.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace vorn_common::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 6 };

enum class Style { Auto, Always, Never };

class Target {
 public:
  explicit constexpr Target(const char* name) : name_(name) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const char* name() const { return name_; }
  bool enabled(Level level) const;
  void write(Level level, std::string_view message) const;

  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const {
    emit(Level::Trace, f, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void emit(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (enabled(level)) write(level, fmt::format(f, std::forward<A>(a)...));
  }
  spdlog::logger& logger() const;

  const char* name_;
  mutable std::atomic<spdlog::logger*> cached_{nullptr};
};

// Installs (or re-installs) the logger. `filter` follows the grammar
//   directive[,directive...][/regex]
// where a directive is a level ("off", "error", "warn", "info", "debug",
// "trace") setting the default, "path=level" for every target starting with
// path (longest path wins), or a bare path meaning "path=trace".
// `sink` replaces standard error (tests capture records through it).
void install(std::string_view filter, Style style,
             std::shared_ptr<spdlog::sinks::sink> sink = nullptr);

// Reads VORN_LOG (default "info") and VORN_LOG_STYLE (default "auto").
void install_from_env();

// The level a target gets under a filter specification; exposed for tests.
Level resolve_level(std::string_view filter, std::string_view target);

// Formats one record exactly as it is written (without colour), for tests.
std::string format_record(long long unix_seconds, Level level, std::string_view target,
                          std::string_view message);

}  // namespace vorn_common::log

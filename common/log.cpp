/*
 * Implements the logging facade on spdlog. A filter specification maps each target name to a
 * level, and all loggers share one sink: standard error with colour or one the caller supplies,
 * given the line formatter and optionally wrapped to filter messages by regular expression. A
 * process-wide State, guarded by its mutex, holds the filter, the sink and every logger created so
 * far. Target::logger creates its logger lazily, configures it and caches the raw pointer; install
 * re-parses the filter and reconfigures every existing logger in place, so those cached pointers
 * stay valid.
 */
#include "common/log.hpp"

#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <unordered_map>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vorn_common::log {
namespace {

// Indexed by the numeric spdlog level, where 5 is spdlog's critical, so it prints as ERROR too.
// Each name is padded to five characters so targets line up.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                            "ERROR", "ERROR", "OFF  "};

// Matched case-insensitively; any other word, "warning" included, gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Filter {
  std::optional<Level> default_level;
  std::vector<std::pair<std::string, Level>> paths;
  std::string regex;

  // The longest matching prefix wins, and among equal lengths the later entry wins because of >=.
  // Example: with "vorn=debug,vorn_server=warn", target "vorn_server::x" gets Warn. Matching is a
  // plain string prefix, so "vorn" also matches "vornx". A target nothing matches gets the default
  // level, or Off when none was given.
  Level level_for(std::string_view target) const {
    std::size_t best = 0;
    std::optional<Level> found;
    for (const auto& [path, level] : paths) {
      if (target.starts_with(path) && (!found || path.size() >= best)) {
        best = path.size();
        found = level;
      }
    }
    if (found) return *found;
    return default_level.value_or(Level::Off);
  }
};

// Everything after the first '/' is the regex, commas included. Example: "warn,
// vorn_common=debug/timeout" gives default Warn, one path at Debug and regex "timeout".
Filter parse_filter(std::string_view spec) {
  Filter f;
  if (auto slash = spec.find('/'); slash != std::string_view::npos) {
    f.regex = std::string(spec.substr(slash + 1));
    spec = spec.substr(0, slash);
  }
  bool any = false;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (item.empty()) continue;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      auto path = trim(item.substr(0, eq));
      auto level = parse_level(trim(item.substr(eq + 1)));
      // Invalid items do not set `any`, so a specification made only of invalid items still ends
      // with default Error.
      if (!level || path.empty()) {
        std::fprintf(stderr, "warning: invalid logging spec '%.*s', ignoring it\n",
                     static_cast<int>(item.size()), item.data());
        continue;
      }
      f.paths.emplace_back(std::string(path), *level);
      any = true;
    } else if (auto level = parse_level(item)) {
      f.default_level = level;
      any = true;
    } else {
      // A bare word that is not a level name is a path shown at every level.
      f.paths.emplace_back(std::string(item), Level::Trace);
      any = true;
    }
  }
  // A specification without a single directive still shows errors.
  if (!any) f.default_level = Level::Error;
  return f;
}

std::string timestamp(std::time_t secs) {
  std::tm tm{};
  // Timestamps are always UTC; gmtime_r is the POSIX reentrant form.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void append_record(std::time_t secs, int level, std::string_view target, std::string_view payload,
                   spdlog::memory_buf_t& dest, std::size_t* colour_start, std::size_t* colour_end) {
  auto ts = timestamp(secs);
  dest.push_back('[');
  dest.append(ts.data(), ts.data() + ts.size());
  dest.push_back(' ');
  // The colour range covers only the level name; format_record passes null pointers to skip it.
  if (colour_start) *colour_start = dest.size();
  // A level outside 0 to 6 prints as ERROR instead of reading past the table.
  auto name = kLevelNames[level < 0 || level > 6 ? 4 : level];
  dest.append(name.data(), name.data() + name.size());
  if (colour_end) *colour_end = dest.size();
  dest.push_back(' ');
  dest.append(target.data(), target.data() + target.size());
  dest.append(std::string_view("] "));
  // Each newline in the message is followed by four spaces, so a message ending in a newline
  // leaves an indented blank line before the record's own newline.
  for (char c : payload) {
    dest.push_back(c);
    if (c == '\n') dest.append(std::string_view("    "));
  }
  dest.push_back('\n');
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto secs = std::chrono::system_clock::to_time_t(msg.time);
    append_record(secs, static_cast<int>(msg.level),
                  std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                  std::string_view(msg.payload.data(), msg.payload.size()), dest,
                  &msg.color_range_start, &msg.color_range_end);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Drops records whose message does not match the filter's regular expression.
class RegexSink final : public spdlog::sinks::sink {
 public:
  RegexSink(std::shared_ptr<spdlog::sinks::sink> inner, std::regex re)
      : inner_(std::move(inner)), re_(std::move(re)) {}
  void log(const spdlog::details::log_msg& msg) override {
    // Searches the raw message, not the formatted line, and any match within it is enough.
    if (std::regex_search(msg.payload.begin(), msg.payload.end(), re_)) inner_->log(msg);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& p) override { inner_->set_pattern(p); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
    inner_->set_formatter(std::move(f));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::regex re_;
};

struct State {
  std::mutex mu;
  Filter filter = parse_filter("info");
  std::shared_ptr<spdlog::sinks::sink> sink;
  // Loggers live for the whole process so that targets can cache raw pointers.
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
  // Allocated and never deleted, so it stays usable while other static objects are destroyed and
  // may still log.
  static State* s = new State();
  return *s;
}

std::shared_ptr<spdlog::sinks::sink> default_sink(Style style) {
  auto mode = style == Style::Always  ? spdlog::color_mode::always
              : style == Style::Never ? spdlog::color_mode::never
                                      : spdlog::color_mode::automatic;
  return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
}

void configure(spdlog::logger& l, const State& s) {
  l.sinks().clear();
  l.sinks().push_back(s.sink);
  // The Level values equal spdlog's numeric levels, Off included, so the cast maps them directly.
  l.set_level(static_cast<spdlog::level::level_enum>(s.filter.level_for(l.name())));
  // Flushing after every record keeps lines from sitting in a buffer if the process stops.
  l.flush_on(spdlog::level::trace);
}

}  // namespace

void install(std::string_view filter, Style style, std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = parse_filter(filter);
  // A supplied sink also gets the line formatter, replacing whatever formatter it had.
  auto out = sink ? std::move(sink) : default_sink(style);
  out->set_formatter(std::make_unique<LineFormatter>());
  if (!s.filter.regex.empty()) {
    try {
      // If the regex does not compile, the unwrapped sink is used, so the level directives still
      // apply but no message filtering does.
      out = std::make_shared<RegexSink>(out, std::regex(s.filter.regex));
    } catch (const std::regex_error&) {
      std::fprintf(stderr, "warning: invalid regex filter '%s', ignoring it\n",
                   s.filter.regex.c_str());
    }
  }
  s.sink = std::move(out);
  for (auto& [name, l] : s.loggers) configure(*l, s);
}

void install_from_env() {
  const char* filter = std::getenv("VORN_LOG");
  const char* style_env = std::getenv("VORN_LOG_STYLE");
  // Any style text other than "always" or "never" gives Auto.
  std::string_view style_text = style_env ? style_env : "auto";
  Style style = style_text == "always"  ? Style::Always
                : style_text == "never" ? Style::Never
                                        : Style::Auto;
  install(filter ? filter : "info", style);
}

Level resolve_level(std::string_view filter, std::string_view target) {
  return parse_filter(filter).level_for(target);
}

std::string format_record(long long unix_seconds, Level level, std::string_view target,
                          std::string_view message) {
  spdlog::memory_buf_t buf;
  append_record(static_cast<std::time_t>(unix_seconds), static_cast<int>(level), target, message,
                buf, nullptr, nullptr);
  return std::string(buf.data(), buf.size());
}

spdlog::logger& Target::logger() const {
  // Fast path without the lock; acquire pairs with the release store below, so a thread that sees
  // the pointer also sees a fully configured logger.
  if (auto* l = cached_.load(std::memory_order_acquire)) return *l;
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Targets with the same name share one logger through this map.
  auto& slot = s.loggers[name_];
  if (!slot) {
    // Logging before any install gets a default standard error sink with automatic colour and the
    // default "info" filter.
    if (!s.sink) {
      s.sink = default_sink(Style::Auto);
      s.sink->set_formatter(std::make_unique<LineFormatter>());
    }
    slot = std::make_shared<spdlog::logger>(name_);
    configure(*slot, s);
  }
  cached_.store(slot.get(), std::memory_order_release);
  return *slot;
}

bool Target::enabled(Level level) const {
  return logger().should_log(static_cast<spdlog::level::level_enum>(level));
}

void Target::write(Level level, std::string_view message) const {
  // The message is passed as an argument to "{}", so braces inside it are not read as format
  // fields.
  logger().log(static_cast<spdlog::level::level_enum>(level), "{}", message);
}

}  // namespace vorn_common::log

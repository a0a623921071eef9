/*
 * Routes log output into an in-memory string while a LogCapture lives: the constructor installs a
 * sink that appends each formatted record, and the destructor installs the info-level setup
 * without it. Reads take a snapshot under the sink's mutex, and lines and count split a fresh
 * snapshot on each call.
 */
#include "tests/support/log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "common/log.hpp"

namespace vorn_test {

namespace {
class StringSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string snapshot() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    out_.clear();
  }

 protected:
  // base_sink calls this with mutex_ held, so appending here is serialised with snapshot and
  // reset, which take the same lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    out_.append(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::string out_;
};
}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<StringSink> sink = std::make_shared<StringSink>();
};

LogCapture::LogCapture(std::string_view filter) : impl_(std::make_unique<Impl>()) {
  vorn_common::log::install(filter, vorn_common::log::Style::Never, impl_->sink);
}

LogCapture::~LogCapture() { vorn_common::log::install("info", vorn_common::log::Style::Never); }

std::string LogCapture::text() const { return impl_->sink->snapshot(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  // Counts matching lines, not occurrences: a line holding the needle twice adds one.
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
  return n;
}

void LogCapture::clear() { impl_->sink->reset(); }

}  // namespace vorn_test

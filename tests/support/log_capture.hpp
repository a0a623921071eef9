// Captures log records for assertions. While alive it replaces the process
// logger's sink; the destructor restores standard error.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  // Number of lines containing `needle`.
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn_test

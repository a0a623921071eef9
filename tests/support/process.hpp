// Runs a program to completion, capturing its output and exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vorn_test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  std::string cwd;               // empty: inherit
  std::vector<std::string> env;  // "NAME=value" entries added to the environment
  std::chrono::milliseconds timeout{20000};
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Path of a built program (tests get VORN_BIN_DIR from ctest).
std::string built_binary(const std::string& relative);

}  // namespace vorn_test

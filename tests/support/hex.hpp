// Byte strings written as hex in tests: hex("0a 20 ff").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn_test {

// Spaces are ignored; the text must hold an even number of hex digits.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace vorn_test

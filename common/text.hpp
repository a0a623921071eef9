// Text helpers shared by parsers and log lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn_common {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const uint8_t> bytes);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Byte-string notation used in log lines: b"..." with \n \r \t \0 \\ \" escapes,
// printable ASCII as is, every other byte as \xNN (lower-case hex).
std::string escape_bytes(std::span<const uint8_t> bytes);

}  // namespace vorn_common

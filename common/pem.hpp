// PEM text: "-----BEGIN <label>-----", base64 lines, "-----END <label>-----".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/packet.hpp"
#include "common/result.hpp"

namespace vorn_common {

struct PemBlock {
  std::string label;
  Bytes der;
};

// Every block in order. Text outside blocks is ignored; a block without its
// END line, or whose body is not clean base64, is an error.
Result<std::vector<PemBlock>> parse_pem(std::string_view text);

// One block with 64-column base64 lines.
std::string encode_pem(std::string_view label, ByteView der);

}  // namespace vorn_common

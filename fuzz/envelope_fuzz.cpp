// Handshake envelope decoder: any input either fails cleanly or decodes to a
// message whose encoding is canonical and decodes back to the same message.
#include <cstddef>
#include <cstdint>

#include "common/proto.hpp"

using namespace vorn_common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = proto::decode(ByteView(data, size));
  if (!msg) {
    if (msg.error().to_string().empty()) __builtin_trap();
    return 0;
  }
  const Bytes wire = proto::encode(*msg);
  if (wire.size() != proto::encoded_len(*msg)) __builtin_trap();
  auto again = proto::decode(wire);
  if (!again || !(*again == *msg)) __builtin_trap();
  if (proto::encode(*again) != wire) __builtin_trap();
  return 0;
}

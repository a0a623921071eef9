// Frame reader over an in-memory stream, driven synchronously on a local
// io_context. The first byte sets how many bytes each read delivers; every
// payload returned must be exactly the bytes that follow its length field.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>

#include "common/log.hpp"
#include "common/stream_framing.hpp"
#include "tests/support/memory_stream.hpp"

using namespace vorn_common;

namespace {

asio::awaitable<void> read_frames(vorn_test::MemoryStream& writer, vorn_test::MemoryStream& reader,
                                  ByteView wire, bool& done) {
  co_await asio::async_write(writer, asio::buffer(wire.data(), wire.size()), asio::use_awaitable);
  writer.shutdown_write();
  std::size_t offset = 0;
  // Every frame consumes at least three bytes, so this always ends.
  for (std::size_t i = 0; i <= wire.size(); ++i) {
    auto r = co_await read_next_packet(reader);
    if (!r || !*r) break;
    const Packet& p = **r;
    const std::size_t len = std::size_t{wire[offset]} << 8 | wire[offset + 1];
    if (p.size() != len || len == 0 || len > kMaxFrameRead ||
        std::memcmp(p.data(), wire.data() + offset + 2, len) != 0) {
      __builtin_trap();
    }
    offset += 2 + len;
  }
  done = true;
}

bool silence_log() {
  log::install("off", log::Style::Never);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = silence_log();
  (void)quiet;
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];

  asio::io_context io;
  auto ends = vorn_test::MemoryStream::pair(io.get_executor());
  ends.second.set_read_chunk(chunk);
  bool done = false;
  asio::co_spawn(io, read_frames(ends.first, ends.second, ByteView(data + 1, size - 1), done),
                 asio::detached);
  io.run_for(std::chrono::seconds(5));
  if (!done) __builtin_trap();
  return 0;
}

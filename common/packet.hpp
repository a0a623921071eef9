// Packet: one immutable, reference-counted byte buffer (an IP packet, a
// datagram or a frame payload). Copying a Packet never copies the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_common {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Packet {
 public:
  Packet() = default;

  // One allocation holding a copy of `bytes`.
  static Packet copy(ByteView bytes) {
    return build(bytes.size(), [&](std::span<uint8_t> out) {
      if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    });
  }
  static Packet copy(std::string_view s) {
    return copy(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }

  // One allocation of `n` bytes that `fill` writes before the packet becomes
  // immutable. The bytes are not zeroed first.
  template <class Fill>
  static Packet build(std::size_t n, Fill&& fill) {
    auto buf = std::make_shared_for_overwrite<uint8_t[]>(n == 0 ? 1 : n);
    fill(std::span<uint8_t>(buf.get(), n));
    Packet p;
    p.data_ = buf.get();
    p.size_ = n;
    p.buf_ = std::move(buf);
    return p;
  }

  // Takes over a buffer of at least `n` bytes that its owner has finished
  // writing, e.g. one filled by an asynchronous read.
  static Packet adopt(std::shared_ptr<uint8_t[]> buf, std::size_t n) {
    Packet p;
    p.data_ = buf.get();
    p.size_ = n;
    p.buf_ = std::move(buf);
    return p;
  }

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView span() const { return {data_, size_}; }
  uint8_t operator[](std::size_t i) const { return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  Bytes to_vector() const { return Bytes(begin(), end()); }

  // A view of part of this packet sharing the same storage.
  Packet slice(std::size_t offset, std::size_t len) const {
    Packet p = *this;
    p.data_ = data_ + offset;
    p.size_ = len;
    return p;
  }

  friend bool operator==(const Packet& a, const Packet& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const uint8_t[]> buf_;
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vorn_common

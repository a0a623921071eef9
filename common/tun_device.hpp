// A TUN device as the packet mover sees it: read one IP packet, write one.
// LinuxTun is the kernel interface; MemoryTun stands in for it in tests, so
// the whole data path runs in-process without privileges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/packet.hpp"
#include "common/result.hpp"
#include "common/tun_params.hpp"

namespace vorn_common {

using IoResult = Result<std::size_t, std::error_code>;

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Waits for one packet and copies it into `buf`, cut to its size. Returns
  // the packet's length, or 0 once the device has no more packets. One
  // reader at a time.
  virtual asio::awaitable<IoResult> read_packet(std::span<uint8_t> buf) = 0;
  // Writes one whole packet; returns the number of bytes the device took.
  // One writer at a time, independent of the reader.
  virtual asio::awaitable<IoResult> write_packet(ByteView packet) = 0;
  // Writes one whole packet if that can be done without waiting, from any
  // thread (beside the writer); fails with the error write_packet would
  // meet, or would_block.
  virtual IoResult try_write_packet(ByteView packet) = 0;
  // The interface's name as the system knows it.
  virtual std::string name() const = 0;
};

namespace tun_detail {
struct PacketFd;
}

class LinuxTun final : public TunDevice {
 public:
  // Creates the interface in the calling thread's network namespace,
  // configures it from `cfg` and registers it with the reactor of `ex`.
  // The name must fit in 15 bytes and hold no NUL; an empty one lets the
  // kernel choose.
  static Result<std::shared_ptr<LinuxTun>> create(const TunConfig& cfg,
                                                  const asio::any_io_executor& ex);
  ~LinuxTun() override;

  asio::awaitable<IoResult> read_packet(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult> write_packet(ByteView packet) override;
  IoResult try_write_packet(ByteView packet) override;
  std::string name() const override { return name_; }

 private:
  LinuxTun(std::string name, std::unique_ptr<tun_detail::PacketFd> io);
  std::string name_;
  std::unique_ptr<tun_detail::PacketFd> io_;
};

// Index of the interface called `name` (in the calling thread's namespace).
Result<uint32_t> interface_index(const std::string& name);

// A device without the kernel's network stack behind it: the test's end of
// a packet socket pair plays the kernel's part. Reads and writes wait in the
// reactor just like the real device's, so a runtime shutting down ends them.
// Like the kernel, it refuses with EINVAL a packet that is empty or whose
// version is neither IPv4 nor IPv6.
class MemoryTun final : public TunDevice {
 public:
  static Result<std::shared_ptr<MemoryTun>> create(const asio::any_io_executor& ex,
                                                   std::string name = "memtun");
  ~MemoryTun() override;

  // Hands the reader a packet, as if the kernel had routed it here, waiting
  // up to `timeout` while the socket's buffer is full. False when it was not
  // queued; an empty packet never is.
  bool inject(const Packet& packet,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Reads return 0 once the injected packets are drained.
  void end_reads();
  // Every later write fails with `ec`.
  void fail_writes(std::error_code ec);

  // The oldest packet written and not yet taken, waiting up to `timeout`
  // (blocks the calling thread: not for use on the runtime's workers).
  std::optional<Packet> wait_written(std::chrono::milliseconds timeout);

  asio::awaitable<IoResult> read_packet(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult> write_packet(ByteView packet) override;
  IoResult try_write_packet(ByteView packet) override;
  std::string name() const override { return name_; }

 private:
  MemoryTun(std::string name, std::unique_ptr<tun_detail::PacketFd> io, int kernel_fd);
  std::string name_;
  std::unique_ptr<tun_detail::PacketFd> io_;
  int kernel_fd_;
  std::mutex mu_;
  std::error_code write_error_;  // guarded by mu_
};

}  // namespace vorn_common

// A TUN device as the packet mover sees it: read one IP packet, write one.
// LinuxTun is the kernel interface; MemoryTun stands in for it in tests, so
// the whole data path runs in-process without privileges.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/channel.hpp"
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
  // The interface's name as the system knows it.
  virtual std::string name() const = 0;
};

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
  std::string name() const override { return name_; }

 private:
  struct Io;
  LinuxTun(std::string name, std::unique_ptr<Io> io);
  std::string name_;
  std::unique_ptr<Io> io_;
};

// Index of the interface called `name` (in the calling thread's namespace).
Result<uint32_t> interface_index(const std::string& name);

// In-memory device. Like the kernel, it refuses with EINVAL a packet that
// is empty or whose version is neither IPv4 nor IPv6.
class MemoryTun final : public TunDevice {
 public:
  explicit MemoryTun(std::string name = "memtun");

  // Queues a packet for the reader, as if the kernel had routed it here.
  void inject(Packet packet);
  // Reads return 0 once the injected packets are drained.
  void end_reads();
  // Every later write fails with `ec`.
  void fail_writes(std::error_code ec);

  // The oldest packet written and not yet taken, waiting up to `timeout`
  // (blocks the calling thread: not for use on the runtime's workers).
  std::optional<Packet> wait_written(std::chrono::milliseconds timeout);
  std::size_t written_count() const;

  asio::awaitable<IoResult> read_packet(std::span<uint8_t> buf) override;
  asio::awaitable<IoResult> write_packet(ByteView packet) override;
  std::string name() const override { return name_; }

 private:
  std::string name_;
  Receiver<Packet> inbound_rx_;
  mutable std::mutex mu_;
  Sender<Packet> inbound_tx_;  // guarded by mu_
  std::error_code write_error_;
  std::deque<Packet> written_;
  std::size_t written_total_ = 0;
  std::condition_variable written_cv_;
};

}  // namespace vorn_common

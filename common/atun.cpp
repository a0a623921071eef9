/*
 * Ties a TUN device to a pair of bounded channels through two tasks. The reader copies each packet
 * the device returns into the from-device channel, and the writer delivers packets from the
 * to-device channel to the device. TunManager::run creates the Linux device, records its interface
 * index and calls run_with_device. run_with_device builds both channels, spawns both tasks on the
 * executor and returns the caller's ends. Each task ends on a device error or when its channel
 * closes, and a task that throws is only logged by report_crash.
 */
#include "common/atun.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "common/text.hpp"

namespace vorn_common {

namespace {

constexpr log::Target kLog("vorn_common::atun");

asio::awaitable<void> tun_reader(std::shared_ptr<TunDevice> device, Sender<Packet> tx,
                                 std::size_t buffer_size) {
  // One buffer is reused for every read, so each packet is copied out before the next read
  // overwrites it.
  std::vector<uint8_t> buf(buffer_size);
  for (;;) {
    auto n = co_await device->read_packet(buf);
    if (!n) {
      kLog.error("Failed to read from TUN: {}", n.error().message());
      co_return;
    }
    // A zero-length read is taken as the end of the device, not as an empty packet.
    if (*n == 0) {
      kLog.info("TUN reader stream ended.");
      co_return;
    }
    Packet packet = Packet::copy(ByteView(buf.data(), *n));
    // send yields false only once the receiver is gone, and the reader stops with it.
    if (!co_await tx.send(std::move(packet))) {
      kLog.error("Failed send to channel, error: {}", "channel closed");
      co_return;
    }
  }
}

// Logs a packet the kernel refused with EINVAL (not IPv4 or IPv6): that is
// one client's bad packet, not a broken device, and must not stop the traffic
// of everybody else.
void log_refused(const std::error_code& ec, const Packet& packet) {
  kLog.debug("Dropped a packet the TUN device refused: {}, bytes: {}", ec.message(),
             escape_bytes(packet.span()));
}

asio::awaitable<void> tun_writer(std::shared_ptr<TunDevice> device, Receiver<Packet> rx) {
  // While this writer is idle, senders write on their own thread: a packet
  // from the network reaches the kernel without a hop through this task.
  // Anything but success or a refused packet is left to the writer below,
  // which reports it as it always does.
  rx.set_bypass([dev = std::weak_ptr<TunDevice>(device)](Packet& packet) {
    // The bypass holds only a weak pointer, so it never keeps the device alive. Once the device is
    // gone it returns false and the packet stays in the channel.
    auto live = dev.lock();
    if (!live) return false;
    auto n = live->try_write_packet(packet.span());
    // A zero-byte write counts as unhandled, so the packet falls back to the queue and the writer
    // below reports the failure.
    if (n) return *n > 0;
    if (n.error() != std::errc::invalid_argument) return false;
    log_refused(n.error(), packet);
    return true;
  });
  for (;;) {
    auto packet = co_await rx.receive();
    if (!packet) co_return;
    auto n = co_await device->write_packet(packet->span());
    // Any outcome other than success or EINVAL ends the writer. Its Receiver is then destroyed,
    // the channel closes, and senders see TrySend::Closed.
    if (n && *n > 0) continue;
    if (!n && n.error() == std::errc::invalid_argument) {
      log_refused(n.error(), *packet);
      continue;
    }
    const std::string why = n ? std::string("failed to write whole buffer") : n.error().message();
    kLog.error("Failed to write to TUN: {}, bytes: {}", why, escape_bytes(packet->span()));
    co_return;
  }
}

void report_crash(const char* task, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    kLog.error("TUN {} task crashed: {}", task, ex.what());
  } catch (...) {
    kLog.error("TUN {} task crashed", task);
  }
}

}  // namespace

TunManager::TunManager(TunParams params) : params_(std::move(params)) {}

Result<TunChannels> TunManager::run(const asio::any_io_executor& ex) {
  // A name containing NUL is rejected before any device is created.
  if (params_.name.find('\0') != std::string::npos) return fail("Invalid interface name");
  auto device = LinuxTun::create(params_.create_config(), ex);
  if (!device) {
    return fail(fmt::format("Failed to create async TUN device: {}", device.error().message()));
  }
  auto index = interface_index((*device)->name());
  if (!index) return fail(std::move(index).error());
  tun_index_ = *index;
  return run_with_device(std::move(*device), ex);
}

Result<TunChannels> TunManager::run_with_device(std::shared_ptr<TunDevice> device,
                                                const asio::any_io_executor& ex) {
  auto [to_tun_tx, to_tun_rx] = make_channel<Packet>(kTunChannelCapacity);
  auto [from_tun_tx, from_tun_rx] = make_channel<Packet>(kTunChannelCapacity);
  std::string name = device->name();
  // When the device reports an empty name, the requested name is recorded instead.
  actual_name_ = name.empty() ? params_.name : name;
  kLog.info("Created TUN with: [{}] (actual name: {})", params_.get_info(), *actual_name_);

  const std::size_t buffer_size = std::max<std::size_t>(kMinTunReadBuffer, params_.mtu);
  asio::co_spawn(ex, tun_reader(device, std::move(from_tun_tx), buffer_size),
                 [](std::exception_ptr e) { report_crash("reader", e); });
  asio::co_spawn(ex, tun_writer(std::move(device), std::move(to_tun_rx)),
                 [](std::exception_ptr e) { report_crash("writer", e); });
  kLog.info("TUN reader/writer stream started.");
  return TunChannels(std::move(to_tun_tx), std::move(from_tun_rx));
}

}  // namespace vorn_common

// The TUN device manager: creates the interface and moves packets between it
// and two bounded channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "common/channel.hpp"
#include "common/packet.hpp"
#include "common/result.hpp"
#include "common/tun_device.hpp"
#include "common/tun_params.hpp"

namespace vorn_common {

// Both channels: senders wait while full.
inline constexpr std::size_t kTunChannelCapacity = 1024;
// The reader's buffer holds the larger of this and the MTU, so no packet is cut.
inline constexpr std::size_t kMinTunReadBuffer = 2048;

// Sender into the device (clone it for every producer) and receiver of the
// packets the device delivers.
using TunChannels = std::pair<Sender<Packet>, Receiver<Packet>>;

class TunManager {
 public:
  explicit TunManager(TunParams params);

  // Creates the Linux interface from the parameters (in the calling thread's
  // network namespace) and starts the reader and writer tasks on `ex`.
  Result<TunChannels> run(const asio::any_io_executor& ex);
  // The same over a device made elsewhere, such as a MemoryTun.
  Result<TunChannels> run_with_device(std::shared_ptr<TunDevice> device,
                                      const asio::any_io_executor& ex);

  const TunParams& params() const { return params_; }
  const std::optional<std::string>& actual_name() const { return actual_name_; }
  std::optional<uint32_t> tun_index() const { return tun_index_; }

 private:
  TunParams params_;
  std::optional<std::string> actual_name_;
  std::optional<uint32_t> tun_index_;
};

}  // namespace vorn_common

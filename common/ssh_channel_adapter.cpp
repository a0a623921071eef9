#include "common/ssh_channel_adapter.hpp"

#include <exception>

#include <asio/co_spawn.hpp>

namespace vorn_common {

asio::awaitable<bool> SshSessionHandle::send_data(SshChannelId channel, Bytes data) const {
  Sender<SshCommand> tx = tx_;
  co_return co_await tx.async_send(SshCommand(SshCommand::Kind::Data, channel, std::move(data)));
}

asio::awaitable<bool> SshSessionHandle::close_channel(SshChannelId channel) const {
  Sender<SshCommand> tx = tx_;
  co_return co_await tx.async_send(SshCommand(SshCommand::Kind::Close, channel, Bytes()));
}

namespace ssh_stream_detail {
namespace {

// One task per adapter keeps its writes in call order on the channel. It ends
// once the write side is gone and everything queued has been handed over, or
// as soon as the connection is gone.
asio::awaitable<void> forward_writes(Receiver<Bytes> rx, SshSessionHandle handle, SshChannelId id) {
  while (auto bytes = co_await rx.async_receive()) {
    if (!co_await handle.send_data(id, std::move(*bytes))) co_return;
  }
}

}  // namespace

WriteSide::WriteSide(asio::any_io_executor ex, SshChannelId id, SshSessionHandle handle)
    : ex_(std::move(ex)) {
  auto [tx, rx] = make_channel<Bytes>(kUnbounded);
  tx_ = std::move(tx);
  // Nothing in the task throws but allocation failure, which only loses this
  // channel's remaining writes, as a lost connection would.
  asio::co_spawn(ex_, forward_writes(std::move(rx), std::move(handle), id),
                 [](const std::exception_ptr&) {});
}

}  // namespace ssh_stream_detail

SshChannelAdapter::SshChannelAdapter(asio::any_io_executor ex, SshChannelId id,
                                     SshSessionHandle handle, Receiver<Bytes> rx)
    : id_(id),
      read_(std::make_shared<ssh_stream_detail::ReadSide>(ex, std::move(rx), handle)),
      write_(std::make_shared<ssh_stream_detail::WriteSide>(ex, id, std::move(handle))) {}

}  // namespace vorn_common

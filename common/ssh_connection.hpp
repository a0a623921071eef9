// Drives one libssh session without blocking: the socket's readiness on the
// io_context triggers libssh's non-blocking processing, and everything that
// touches the session runs on the connection's strand. Server and client
// connections derive from it and add what happens on top of the transport.
//
// libssh sessions are not thread-safe; the strand is what makes them usable
// from the shared worker pool. Other tasks reach the session only through the
// bounded command queue behind `SshSessionHandle`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "common/channel.hpp"
#include "common/packet.hpp"
#include "common/ssh_channel_adapter.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_channel_callbacks_struct;

namespace vorn_common {

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  virtual ~SshConnection();

  // Begins driving the session. The connection keeps itself alive until the
  // session ends.
  void start();

 protected:
  // Takes ownership of `session`, whose socket is `fd` (already handed to
  // libssh). The session is switched to non-blocking mode here.
  SshConnection(asio::any_io_executor ex, ssh_session_struct* session, int fd,
                std::chrono::milliseconds idle_timeout);

  enum class Progress { Again, Done, Failed };

  // Advances the exchange that precedes normal operation (key exchange,
  // authentication, ...). Called on every turn until it returns Done; Failed
  // ends the connection.
  virtual Progress establish() = 0;
  // Called once established, whenever libssh may have processed input (more
  // than once per turn).
  virtual void after_poll() {}
  // Payload of one data message. Runs inside libssh: it must not call libssh.
  virtual void on_data(SshChannelId id, ByteView data) = 0;
  // The peer closed the channel or sent end of file on it. Runs on a later
  // turn, outside libssh.
  virtual void on_peer_eof(SshChannelId) {}
  // Every handle is gone and all queued data has been handed to libssh.
  virtual void on_handles_gone() {}
  // The session is about to be freed: release whatever refers to it.
  virtual void on_end() {}

  // Helpers for derived classes; strand only.
  ssh_session_struct* session() const { return session_; }
  asio::any_io_executor executor() const { return ex_; }
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  bool ended() const { return state_ == State::Ended; }
  // Registers an open channel; its data goes to on_data.
  SshChannelId adopt_channel(ssh_channel_struct* channel);
  std::optional<SshChannelId> channel_id(ssh_channel_struct* channel) const;
  void queue_write(SshChannelId id, Bytes data);
  // Sends close once everything queued on the channel has been written.
  void close_after_flush(SshChannelId id);
  SshSessionHandle make_handle() const { return SshSessionHandle(own_tx_); }
  // After the last handle other than this object's own goes, on_handles_gone
  // is called.
  void release_own_handle() { own_tx_ = Sender<SshCommand>(); }
  // Runs another turn soon; for work done on the session outside a turn.
  void wake();
  // Disconnects and frees the session.
  void end();

 private:
  enum class State { Establishing, Running, Ended };
  struct Channel {
    ssh_channel_struct* ch = nullptr;
    std::deque<Bytes> out;
    std::size_t front_off = 0;
    bool close_when_flushed = false;
    bool peer_eof = false;
    bool peer_eof_reported = false;
    bool peer_closed = false;
  };

  static int data_cb(ssh_session_struct*, ssh_channel_struct* ch, void* data, uint32_t len,
                     int is_stderr, void* self);
  static void eof_cb(ssh_session_struct*, ssh_channel_struct* ch, void* self);
  static void close_cb(ssh_session_struct*, ssh_channel_struct* ch, void* self);

  void turn();
  void service_channels();
  void flush(Channel& c);
  void arm_waits();
  void arm_idle_timer();
  void receive_command();
  void apply(SshCommand cmd);
  bool write_pending() const;

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  ssh_session_struct* session_;
  ssh_event_struct* event_ = nullptr;
  std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
  // A duplicate of libssh's descriptor, watched for readiness only, so that
  // libssh closing its own never leaves a stale registration in the reactor.
  asio::posix::stream_descriptor watch_;
  asio::steady_timer idle_timer_;
  std::chrono::milliseconds idle_timeout_;
  std::chrono::steady_clock::time_point last_input_;
  State state_ = State::Establishing;
  bool read_waiting_ = false;
  bool write_waiting_ = false;
  bool turn_posted_ = false;
  int level_turns_ = 0;
  bool handles_gone_ = false;

  Sender<SshCommand> own_tx_;
  Receiver<SshCommand> cmd_rx_;
  std::unordered_map<SshChannelId, Channel> channels_;
  std::unordered_map<ssh_channel_struct*, SshChannelId> ids_;
  SshChannelId next_id_ = 0;
};

}  // namespace vorn_common

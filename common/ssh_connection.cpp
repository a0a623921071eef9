#include "common/ssh_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace vorn_common {

namespace {

// libssh reads at most 4 KiB per poll; a turn takes this many polls before
// letting other connections run.
constexpr int kPollsPerTurn = 16;
// Largest piece handed to ssh_channel_write at once; libssh splits by the
// peer's packet size anyway.
constexpr std::size_t kMaxWriteChunk = 32768;
// Turns started because the socket was still ready rather than by the reactor
// in a row that found nothing for libssh to do; beyond this we stop trusting
// the level check, so a socket libssh ignores cannot spin a worker.
constexpr int kMaxIdleLevelTurns = 64;

}  // namespace

SshConnection::SshConnection(asio::any_io_executor ex, ssh_session_struct* session, int fd,
                             std::chrono::milliseconds idle_timeout)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      session_(session),
      callbacks_(std::make_unique<ssh_channel_callbacks_struct>()),
      watch_(ex),
      idle_timer_(ex),
      idle_timeout_(idle_timeout) {
  ssh_set_blocking(session_, 0);
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup >= 0) {
    asio::error_code ec;
    watch_.assign(dup, ec);
    if (ec) ::close(dup);
  }
  auto [tx, rx] = make_channel<SshCommand>(kSshCommandQueueCapacity);
  own_tx_ = std::move(tx);
  cmd_rx_ = std::move(rx);

  *callbacks_ = {};
  ssh_callbacks_init(callbacks_.get());
  callbacks_->userdata = this;
  callbacks_->channel_data_function = &SshConnection::data_cb;
  callbacks_->channel_eof_function = &SshConnection::eof_cb;
  callbacks_->channel_close_function = &SshConnection::close_cb;
}

SshConnection::~SshConnection() {
  // Still set only when the connection never ran to its end (never started,
  // or its runtime went away first).
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_ != nullptr) ssh_free(session_);
}

void SshConnection::start() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (!self->watch_.is_open()) return self->end();
    self->last_input_ = std::chrono::steady_clock::now();
    self->arm_idle_timer();
    self->receive_command();
    self->turn();
  });
}

SshChannelId SshConnection::adopt_channel(ssh_channel_struct* channel) {
  SshChannelId id = next_id_++;
  channels_[id].ch = channel;
  ids_[channel] = id;
  ssh_set_channel_callbacks(channel, callbacks_.get());
  return id;
}

std::optional<SshChannelId> SshConnection::channel_id(ssh_channel_struct* channel) const {
  auto it = ids_.find(channel);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void SshConnection::queue_write(SshChannelId id, Bytes data) {
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.close_when_flushed || data.empty()) return;
  it->second.out.push_back(std::move(data));
  wake();
}

void SshConnection::close_after_flush(SshChannelId id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  it->second.close_when_flushed = true;
  wake();
}

void SshConnection::wake() {
  if (turn_posted_ || ended()) return;
  turn_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->turn_posted_ = false;
    self->turn();
  });
}

void SshConnection::turn() {
  if (ended()) return;
  if (state_ == State::Establishing) {
    switch (establish()) {
      case Progress::Failed:
        return end();
      case Progress::Again:
        break;
      case Progress::Done:
        if (ended()) return;
        state_ = State::Running;
        event_ = ssh_event_new();
        if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) return end();
        break;
    }
    if (ended()) return;
  }
  if (state_ == State::Running) {
    for (int i = 0; i < kPollsPerTurn; ++i) {
      int rc = ssh_event_dopoll(event_, 0);
      if (rc == SSH_ERROR) return end();
      if (rc == SSH_AGAIN) break;
      level_turns_ = 0;
    }
    after_poll();
    if (ended()) return;
    service_channels();
    if (ended()) return;
    // Writing lets libssh read input too; what that queued must not wait for
    // the next readiness event, which may never come.
    after_poll();
    if (ended()) return;
    if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return end();
  }
  arm_waits();
}

void SshConnection::service_channels() {
  std::vector<SshChannelId> eofs;
  bool all_flushed = true;
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& c = it->second;
    if (!c.peer_closed) flush(c);
    if ((c.peer_eof || c.peer_closed) && !c.peer_eof_reported) {
      c.peer_eof_reported = true;
      eofs.push_back(it->first);
    }
    // Once the peer has closed nothing more may be sent; answering its close
    // and freeing are one step for libssh.
    if (c.peer_closed || (c.close_when_flushed && c.out.empty())) {
      ids_.erase(c.ch);
      ssh_channel_free(c.ch);
      it = channels_.erase(it);
      continue;
    }
    if (!c.out.empty()) all_flushed = false;
    ++it;
  }
  for (SshChannelId id : eofs) on_peer_eof(id);
  if (handles_gone_ && all_flushed) {
    handles_gone_ = false;
    on_handles_gone();
  }
}

void SshConnection::flush(Channel& c) {
  while (!c.out.empty()) {
    // Only what the peer's window allows: libssh would otherwise wait for a
    // window adjust inside the call (and drop the rest when it cannot).
    uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) return;
    const Bytes& front = c.out.front();
    std::size_t n = std::min({front.size() - c.front_off, std::size_t{window}, kMaxWriteChunk});
    int written = ssh_channel_write(c.ch, front.data() + c.front_off, static_cast<uint32_t>(n));
    if (written == SSH_ERROR) {
      c.out.clear();
      c.front_off = 0;
      return;
    }
    // Zero while a key re-exchange holds writes back.
    if (written == 0) return;
    c.front_off += static_cast<std::size_t>(written);
    if (c.front_off == front.size()) {
      c.out.pop_front();
      c.front_off = 0;
    }
  }
}

bool SshConnection::write_pending() const {
  return (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
}

void SshConnection::arm_waits() {
  auto self = shared_from_this();
  if (!read_waiting_) {
    read_waiting_ = true;
    watch_.async_wait(asio::posix::stream_descriptor::wait_read,
                      asio::bind_executor(strand_, [self](const asio::error_code& ec) {
                        self->read_waiting_ = false;
                        if (ec || self->ended()) return;
                        self->last_input_ = std::chrono::steady_clock::now();
                        self->level_turns_ = 0;
                        self->turn();
                      }));
  }
  bool want_write = write_pending();
  if (want_write && !write_waiting_) {
    write_waiting_ = true;
    watch_.async_wait(asio::posix::stream_descriptor::wait_write,
                      asio::bind_executor(strand_, [self](const asio::error_code& ec) {
                        self->write_waiting_ = false;
                        if (ec || self->ended()) return;
                        self->level_turns_ = 0;
                        self->turn();
                      }));
  }
  // The reactor reports readiness edges only, and libssh may have left input
  // in the socket (it reads a bounded amount per poll) or an edge may have
  // passed before the waits above were queued. Checking the level now, after
  // queueing, closes both gaps.
  pollfd p{};
  p.fd = watch_.native_handle();
  p.events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
  if (::poll(&p, 1, 0) > 0 && level_turns_ < kMaxIdleLevelTurns) {
    ++level_turns_;
    if ((p.revents & POLLIN) != 0) last_input_ = std::chrono::steady_clock::now();
    wake();
  }
}

void SshConnection::arm_idle_timer() {
  idle_timer_.expires_at(last_input_ + idle_timeout_);
  idle_timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->ended()) return;
        if (std::chrono::steady_clock::now() - self->last_input_ >= self->idle_timeout_) {
          return self->end();
        }
        self->arm_idle_timer();
      }));
}

void SshConnection::receive_command() {
  // The wait is parked inside this object's own queue: a strong reference
  // would keep the connection alive for ever if the runtime went away first.
  cmd_rx_.async_receive(
      asio::bind_executor(strand_, [weak = weak_from_this()](std::optional<SshCommand> cmd) {
        auto self = weak.lock();
        if (!self || self->ended()) return;
        if (!cmd) {
          self->handles_gone_ = true;
          return self->wake();
        }
        self->apply(std::move(*cmd));
        self->receive_command();
      }));
}

void SshConnection::apply(SshCommand cmd) {
  switch (cmd.kind) {
    case SshCommand::Kind::Data:
      return queue_write(cmd.channel, std::move(cmd.data));
    case SshCommand::Kind::Close:
      return close_after_flush(cmd.channel);
  }
}

void SshConnection::end() {
  if (ended()) return;
  state_ = State::Ended;
  on_end();
  cmd_rx_.closer().close();
  own_tx_ = Sender<SshCommand>();
  idle_timer_.cancel();
  asio::error_code ec;
  watch_.close(ec);
  // libssh frees the channels with the session.
  channels_.clear();
  ids_.clear();
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
}

int SshConnection::data_cb(ssh_session_struct*, ssh_channel_struct* ch, void* data, uint32_t len,
                           int is_stderr, void* self) {
  auto* conn = static_cast<SshConnection*>(self);
  auto id = conn->channel_id(ch);
  // Extended data has no meaning here; it is consumed and dropped.
  if (id && is_stderr == 0 && len > 0) {
    conn->on_data(*id, ByteView(static_cast<const uint8_t*>(data), len));
  }
  return static_cast<int>(len);
}

void SshConnection::eof_cb(ssh_session_struct*, ssh_channel_struct* ch, void* self) {
  auto* conn = static_cast<SshConnection*>(self);
  if (auto id = conn->channel_id(ch)) conn->channels_[*id].peer_eof = true;
}

void SshConnection::close_cb(ssh_session_struct*, ssh_channel_struct* ch, void* self) {
  auto* conn = static_cast<SshConnection*>(self);
  if (auto id = conn->channel_id(ch)) conn->channels_[*id].peer_closed = true;
  conn->wake();
}

}  // namespace vorn_common

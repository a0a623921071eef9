// A QUIC endpoint (RFC 9000, TLS 1.3) over a DatagramSocket, in both roles.
//
// Every connection's protocol state lives on its own strand; connections run
// in parallel on the runtime's workers. One driver task per endpoint receives
// datagrams and routes them by destination connection ID.
//
// Handles: QuicServer is a shared handle (copies share the endpoint; the last
// one closes it). A QuicConnection stays open while the application holds it
// or one of its streams; when the last of them goes, the connection closes
// with code 0 once the data already written has been acknowledged.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/defer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "common/channel.hpp"
#include "common/datagram_socket.hpp"
#include "common/quic_settings.hpp"

namespace vorn_common {

namespace quic_detail {
class ConnectionCore;
class EndpointCore;
struct StreamCore;

using IoCompletion = channel_detail::Completion<std::error_code, std::size_t>;

// Called once a reader's completion handler has run (see IoCompletionImpl).
void after_reader(const std::shared_ptr<ConnectionCore>& conn);

// Completes on the handler's associated executor, by default the stream's.
template <class Handler>
class IoCompletionImpl final : public IoCompletion {
 public:
  // `reader_of` is set for reads: acknowledgements of the data a read
  // returns wait until the reader has passed it on (see after_reader).
  IoCompletionImpl(Handler h, const asio::any_io_executor& io_ex,
                   std::shared_ptr<ConnectionCore> reader_of)
      : ex_(asio::get_associated_executor(h, io_ex)),
        work_(asio::prefer(ex_, asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)),
        reader_of_(std::move(reader_of)) {}

  // Deferred, like channel completions: the reader or writer carries on on
  // the connection's thread rather than on a worker woken for it.
  void post(std::error_code ec, std::size_t n) override {
    asio::defer(ex_, [h = std::move(handler_), w = std::move(work_), ec, n,
                      c = std::move(reader_of_)]() mutable {
      h(ec, n);
      if (c) after_reader(c);
    });
  }

 private:
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  Executor ex_;
  decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked)) work_;
  Handler handler_;
  std::shared_ptr<ConnectionCore> reader_of_;
};

// Buffers of one read or write; a *_some operation may use only a prefix.
struct IoBuffers {
  static constexpr std::size_t kMax = 16;
  std::array<asio::mutable_buffer, kMax> bufs;
  std::size_t count = 0;
  std::size_t total = 0;
};

template <class BufferSequence>
IoBuffers to_io_buffers(const BufferSequence& seq) {
  IoBuffers io;
  for (auto it = asio::buffer_sequence_begin(seq);
       it != asio::buffer_sequence_end(seq) && io.count < IoBuffers::kMax; ++it) {
    const auto b = *it;
    if (b.size() == 0) continue;
    io.bufs[io.count++] = asio::mutable_buffer(const_cast<void*>(b.data()), b.size());
    io.total += b.size();
  }
  return io;
}
}  // namespace quic_detail

// Why a connection ended.
struct QuicCloseInfo {
  enum class Kind {
    LocalClose,  // close() here, or the last handle went away
    PeerClose,   // the peer sent CONNECTION_CLOSE
    IdleTimeout,
    HandshakeTimeout,
    StatelessReset,  // the peer no longer knows the connection
    ProtocolError,   // this side hit a protocol or TLS error and closed
    EndpointClosed,
  };
  Kind kind = Kind::LocalClose;
  bool application = false;  // error_code is an application error code
  uint64_t error_code = 0;
  std::string reason;

  std::string to_string() const;
};

class QuicConnection;

// One bidirectional stream. It is an Asio AsyncReadStream and AsyncWriteStream:
// one read and one write may be outstanding at the same time (typically from
// two tasks), each completing with (error_code, bytes). Reads end with
// asio::error::eof after the peer's FIN; a reset by the peer gives
// connection_reset, a closed connection connection_aborted. Both operations
// honour per-operation cancellation (operation_aborted).
class QuicStream {
 public:
  using executor_type = asio::any_io_executor;

  QuicStream(std::shared_ptr<QuicConnection> conn,
             std::shared_ptr<quic_detail::ConnectionCore> conn_core,
             std::shared_ptr<quic_detail::StreamCore> core, asio::any_io_executor ex, int64_t id);
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;
  ~QuicStream();

  executor_type get_executor() const { return ex_; }
  int64_t id() const { return id_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const quic_detail::IoBuffers& io) {
          this->start_io(true, io, std::move(handler));
        },
        token, quic_detail::to_io_buffers(buffers));
  }

  // Completes once the bytes are buffered for sending; the stream keeps them
  // until the peer acknowledges them. Waits while the connection's send
  // window is full.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const quic_detail::IoBuffers& io) {
          this->start_io(false, io, std::move(handler));
        },
        token, quic_detail::to_io_buffers(buffers));
  }

  // Sends FIN after everything written so far; later writes fail with
  // broken_pipe. Callable from any thread.
  void finish();
  // Abandons both directions with `app_error_code`.
  void reset(uint64_t app_error_code);

 private:
  template <class Handler>
  void start_io(bool read, const quic_detail::IoBuffers& io, Handler handler) {
    const uint64_t op = next_op_.fetch_add(1, std::memory_order_relaxed);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<CancelOp>(core_, conn_core_, read, op);
    }
    submit(read, io, op,
           std::make_unique<quic_detail::IoCompletionImpl<Handler>>(std::move(handler), ex_,
                                                                    read ? conn_core_ : nullptr));
  }

  struct CancelOp {
    CancelOp(std::shared_ptr<quic_detail::StreamCore> s,
             std::shared_ptr<quic_detail::ConnectionCore> c, bool r, uint64_t o)
        : stream(std::move(s)), conn(std::move(c)), read(r), op(o) {}
    std::weak_ptr<quic_detail::StreamCore> stream;
    std::weak_ptr<quic_detail::ConnectionCore> conn;
    bool read;
    uint64_t op;
    void operator()(asio::cancellation_type type);
  };

  void submit(bool read, const quic_detail::IoBuffers& io, uint64_t op,
              std::unique_ptr<quic_detail::IoCompletion> done);

  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<quic_detail::ConnectionCore> conn_core_;
  std::shared_ptr<quic_detail::StreamCore> core_;
  asio::any_io_executor ex_;
  int64_t id_;
  std::atomic<uint64_t> next_op_{1};
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  explicit QuicConnection(std::shared_ptr<quic_detail::ConnectionCore> core);
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  ~QuicConnection();

  // The peer's current address. It follows a client that moves; ngtcp2
  // validates the new path and falls back to the old one if that fails.
  SocketAddr remote_address() const;

  // Completes when the handshake is done, or with the reason the connection
  // closed first.
  asio::awaitable<Status> handshake();

  // The first bidirectional stream the peer opens (later ones are refused), or
  // nullptr when the connection closes first. One waiter at a time.
  asio::awaitable<std::shared_ptr<QuicStream>> accept_bidi_stream();
  asio::awaitable<Result<std::shared_ptr<QuicStream>>> open_bidi_stream();

  // Sends CONNECTION_CLOSE with an application error code and reason; pending
  // stream operations fail. Callable from any thread, idempotent.
  void close(uint64_t app_error_code, std::string_view reason);

  // Completes when the connection has ended, for any number of waiters.
  asio::awaitable<QuicCloseInfo> wait_closed();
  std::optional<QuicCloseInfo> close_info() const;

 private:
  std::shared_ptr<quic_detail::ConnectionCore> core_;
};

class QuicServer {
 public:
  // Starts the driver on `socket`. Fresh stateless-reset and token keys are
  // drawn on every call.
  static Result<QuicServer> create(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket,
                                   QuicServerConfig config);

  // The next connection whose handshake has completed, or nullptr once the
  // endpoint is closed. One waiter at a time.
  asio::awaitable<std::shared_ptr<QuicConnection>> accept();

  // Closes every connection (application code 0) and stops the driver.
  void close();

  SocketAddr local_address() const;
  // Connections the endpoint still tracks, including closing ones.
  std::size_t connection_count() const;

 private:
  struct Owner;
  explicit QuicServer(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

struct QuicClientSettings {
  QuicClientSettings() {}  // NOLINT: a constructor keeps GCC 12 from relocating temporaries
  QuicTransportConfig transport;
};

class QuicClient {
 public:
  // Connects to `server` over `socket` (whose receive side the connection then
  // owns) and completes after the handshake. The server must present exactly
  // the first certificate of `pinned_cert_pem`; no CA is consulted.
  static asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(
      asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket, SocketAddr server,
      std::string pinned_cert_pem, QuicClientSettings settings = {});
};

}  // namespace vorn_common

// Internals of the QUIC endpoint, shared by its translation units only.
//
// Threads: the driver (one task per endpoint) only routes datagrams into a
// connection's inbox. Everything that touches an ngtcp2_conn, its TLS session
// or its streams runs on that connection's strand.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "common/channel.hpp"
#include "common/quic_endpoint.hpp"

namespace vorn_common::quic_detail {

template <class T>
using Done = std::unique_ptr<channel_detail::Completion<T>>;

template <class T, class Handler>
Done<T> make_done(Handler h) {
  return std::make_unique<channel_detail::CompletionImpl<Handler, T>>(std::move(h));
}

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline constexpr std::size_t kScidLen = 18;
// What our receive path takes (the sealing layer below reads into 2048 bytes
// too); announced to peers as max_udp_payload_size.
inline constexpr std::size_t kMaxRecvDatagram = 2048;
inline constexpr std::size_t kMaxTxBatch = 64;

struct CidKey {
  uint8_t len = 0;
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};

  static CidKey from(const uint8_t* p, std::size_t n);
  static CidKey from(const ngtcp2_cid& c) { return from(c.data, c.datalen); }
  bool operator==(const CidKey& o) const {
    return len == o.len && std::equal(data.begin(), data.begin() + len, o.data.begin());
  }
};

// Keyed, because clients choose the CIDs of their first packets.
struct CidHash {
  std::size_t operator()(const CidKey& k) const noexcept;
};

SocketAddr to_socket_addr(const ngtcp2_addr& a);

// No packet we write is larger: PMTUD in this ngtcp2 probes at most 1444
// bytes, and peers accept no more than they announce.
inline constexpr std::size_t kTxSlot = 2048;

inline ngtcp2_path make_path(SocketAddr& local, SocketAddr& remote) {
  ngtcp2_path p{};
  p.local.addr = local.data();
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = remote.data();
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

inline QuicCloseInfo error_info(int liberr) {
  QuicCloseInfo info;
  info.kind = QuicCloseInfo::Kind::ProtocolError;
  info.reason = ngtcp2_strerror(liberr);
  return info;
}

// Stream bytes we sent, kept until acknowledged. Chunks never move, so the
// pointers ngtcp2 keeps for retransmission stay valid.
class TxBuffer {
 public:
  void append(const uint8_t* p, std::size_t n);
  // The unsent bytes as up to `max` vectors.
  std::size_t unsent(ngtcp2_vec* out, std::size_t max) const;
  void mark_sent(uint64_t n) { sent_ += n; }
  // Acknowledgements arrive in order; returns how many bytes were released.
  uint64_t ack(uint64_t offset, uint64_t len);
  // The stream is gone: nothing more will be sent or acknowledged.
  uint64_t release_all();
  uint64_t unsent_bytes() const { return end_ - sent_; }
  uint64_t unacked_bytes() const { return end_ - acked_; }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  // Released chunks kept for reuse: a busy stream allocates nothing.
  static constexpr std::size_t kMaxSpare = 8;
  std::deque<std::unique_ptr<uint8_t[]>> chunks_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  uint64_t base_ = 0;  // stream offset of chunks_.front()[0]
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
};

struct PendingIo {
  IoBuffers io;
  uint64_t op = 0;
  std::unique_ptr<IoCompletion> done;
};

// One stream's state; touched only on its connection's strand.
struct StreamCore {
  explicit StreamCore(int64_t stream_id) : id(stream_id) {}
  int64_t id;

  Bytes rx;  // received, not yet read: rx[rx_head..]
  std::size_t rx_head = 0;
  bool fin_received = false;
  bool read_shut = false;
  std::error_code rx_error;
  std::optional<PendingIo> read;

  TxBuffer tx;
  bool fin_requested = false;
  bool fin_sent = false;
  std::error_code tx_error;
  std::optional<PendingIo> write;
  bool blocked = false;  // flow-control blocked for the current flush

  bool has_unsent() const {
    return !tx_error && (tx.unsent_bytes() > 0 || (fin_requested && !fin_sent));
  }
};

class EndpointCore;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  enum class State { Handshaking, Established, Closing, Draining, Gone };

  ConnectionCore(std::shared_ptr<EndpointCore> ep, bool server);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // Set-up on the creating thread, before anyone else can reach the object.
  Status init_server(const ngtcp2_pkt_hd& hd, const SocketAddr& remote,
                     const QuicServerConfig& config);
  Status init_client(const SocketAddr& remote, ByteView pinned_der,
                     const QuicTransportConfig& transport);

  // From the driver: queues a datagram. Drops it (false) when the inbox is
  // over its limit.
  bool enqueue(ByteView datagram, const SocketAddr& from);

  // From any thread; the work happens on the strand.
  void kick();  // send what is due (the client's first flight)
  // Settles a flush owed since the last batch of datagrams (flush_owed_).
  void settle_owed_flush();
  void close(QuicCloseInfo::Kind kind, uint64_t app_error_code, std::string reason);
  void handle_dropped();
  void stream_io(std::shared_ptr<StreamCore> s, bool read, PendingIo op);
  void cancel_io(std::shared_ptr<StreamCore> s, bool read, uint64_t op);
  void stream_finish(std::shared_ptr<StreamCore> s);
  void stream_reset(std::shared_ptr<StreamCore> s, uint64_t app_error_code);
  void stream_dropped(std::shared_ptr<StreamCore> s);
  void async_handshake(Done<Status> done);
  void async_accept_stream(Done<std::shared_ptr<StreamCore>> done);
  void async_open_stream(Done<Result<std::shared_ptr<StreamCore>>> done);
  void async_wait_closed(Done<QuicCloseInfo> done);

  SocketAddr remote_address() const;
  std::optional<QuicCloseInfo> close_info() const;
  // Connections alive in this process, for tests that must see them all go.
  static std::size_t live_count() { return live_.load(); }
  bool counts_as_incoming() const { return incoming_.load(std::memory_order_relaxed); }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  friend struct Callbacks;
  struct InboxEntry {
    std::size_t offset;
    std::size_t len;
    SocketAddr from;
  };
  struct PendingTx {
    std::size_t offset;
    std::size_t len;
    SocketAddr to;
  };

  Status init_common(const QuicTransportConfig& transport, ngtcp2_settings& settings,
                     ngtcp2_transport_params& params);
  Status init_tls();
  void drain_inbox();
  void read_packet(const uint8_t* data, std::size_t len, const SocketAddr& from, ngtcp2_tstamp ts);
  void after_io();
  void request_flush();
  // Runs `fn` (a strand handler's work) and then flushes at once if it asked
  // for a flush, instead of one more trip through the strand.
  template <class Fn>
  void with_inline_flush(Fn&& fn) {
    flush_inline_ = true;
    fn();
    flush_inline_ = false;
    if (std::exchange(flush_wanted_, false) || flush_owed_) after_io();
  }
  void flush();
  std::shared_ptr<StreamCore> pick_stream();
  bool send_batch(std::span<const SendItem> items);
  void wait_writable();
  void arm_timer();
  void on_timer(uint64_t gen);
  // Runs ngtcp2's due timers; false when that ended the connection.
  bool expire(ngtcp2_tstamp ts);
  void on_handshake_completed();
  void on_stream_open(int64_t id);
  void refuse_streams();
  void deliver(StreamCore& s, const uint8_t* data, std::size_t len);
  void serve_read(StreamCore& s);
  void serve_write(StreamCore& s);
  void fail_streams(std::error_code ec);
  void start_closing(const ngtcp2_connection_close_error& ccerr, QuicCloseInfo info);
  void enter_draining();
  void terminate(QuicCloseInfo info);
  void set_closed(QuicCloseInfo info);
  void maybe_close_idle_handles();
  void update_remote();

  static inline std::atomic<std::size_t> live_{0};

  std::shared_ptr<EndpointCore> ep_;
  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  const bool server_;
  std::atomic<bool> incoming_{false};

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t client_cred_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  Bytes pinned_der_;
  SocketAddr local_;
  std::size_t max_tx_ = 1200;
  uint64_t send_window_ = 0;
  uint64_t tx_buffered_ = 0;
  State state_ = State::Handshaking;

  std::mutex inbox_mu_;
  Bytes inbox_data_;
  std::vector<InboxEntry> inbox_entries_;
  bool inbox_scheduled_ = false;
  std::size_t inbox_limit_ = 0;
  std::size_t inbox_reserved_ = 0;  // of the endpoint's budget for incoming connections
  Bytes rx_data_;
  std::vector<InboxEntry> rx_entries_;

  bool flush_scheduled_ = false;
  // While set, request_flush only notes the wish (flush_wanted_): the strand
  // handler running flushes itself when it is done.
  bool flush_inline_ = false;
  bool flush_wanted_ = false;
  bool reader_woken_ = false;
  // Datagrams were taken in but not yet answered (acknowledgements, credit):
  // the flush waits until the reader they woke has passed their data on.
  bool flush_owed_ = false;
  bool tx_blocked_ = false;
  Bytes pending_data_;
  std::vector<PendingTx> pending_tx_;

  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  uint64_t timer_gen_ = 0;

  bool handshake_done_ = false;
  bool pin_mismatch_ = false;
  Bytes close_pkt_;
  SocketAddr close_to_;
  ngtcp2_tstamp close_deadline_ = UINT64_MAX;
  uint64_t close_rx_count_ = 0;
  uint64_t close_next_reply_ = 1;
  bool stateless_reset_ = false;
  bool close_when_drained_ = false;

  std::map<int64_t, std::shared_ptr<StreamCore>> streams_;
  std::shared_ptr<StreamCore> offered_;
  bool remote_bidi_offered_ = false;
  std::vector<int64_t> refuse_;
  Done<std::shared_ptr<StreamCore>> accept_waiter_;
  std::vector<Done<Status>> handshake_waiters_;
  std::vector<Done<QuicCloseInfo>> closed_waiters_;

  mutable std::mutex info_mu_;
  SocketAddr remote_;
  std::optional<QuicCloseInfo> close_info_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket, bool server);
  ~EndpointCore();

  Status init(std::optional<QuicServerConfig> server_config);
  void start_driver();
  void close();
  bool closed() const { return closed_.load(); }

  // The CIDs that route to a connection. The map holds the connection alive
  // until unregister_all.
  void register_cid(const std::shared_ptr<ConnectionCore>& c, const ngtcp2_cid& cid);
  void retire_cid(const ngtcp2_cid& cid);
  void unregister_all(ConnectionCore* c);
  void set_client(std::shared_ptr<ConnectionCore> c);

  void reset_token(uint8_t* out, const ngtcp2_cid& cid) const;
  void on_established(const std::shared_ptr<ConnectionCore>& c);
  // Bytes queued in inboxes of connections still in their handshake.
  bool reserve_incoming(std::size_t n);
  void release_incoming(std::size_t n);
  void incoming_done();

  asio::awaitable<std::shared_ptr<QuicConnection>> accept();
  std::size_t connection_count() const;

  const std::shared_ptr<DatagramSocket>& socket() const { return socket_; }
  const asio::any_io_executor& executor() const { return ex_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  asio::awaitable<void> drive();
  void route(const uint8_t* data, std::size_t len, const SocketAddr& from);
  void accept_new(const uint8_t* data, std::size_t len, const SocketAddr& from);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const SocketAddr& to);
  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t len, const SocketAddr& to);
  void send_stateless(ByteView pkt, const SocketAddr& to);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<DatagramSocket> socket_;
  const bool server_;
  std::optional<QuicServerConfig> config_;
  gnutls_priority_t priority_ = nullptr;
  std::array<uint8_t, 32> reset_key_{};
  std::array<uint8_t, 32> token_key_{};
  std::atomic<bool> closed_{false};
  asio::cancellation_signal stop_;

  mutable std::mutex map_mu_;
  std::unordered_map<CidKey, std::shared_ptr<ConnectionCore>, CidHash> by_cid_;
  std::unordered_map<ConnectionCore*, std::vector<CidKey>> cids_of_;
  std::shared_ptr<ConnectionCore> client_;

  std::atomic<std::size_t> incoming_{0};
  std::atomic<std::size_t> incoming_bytes_{0};

  Sender<std::shared_ptr<QuicConnection>> accept_tx_;
  Receiver<std::shared_ptr<QuicConnection>> accept_rx_;
};

}  // namespace vorn_common::quic_detail

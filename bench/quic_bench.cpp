// Bulk transfer over one QUIC connection: throughput and CPU cost, over the
// in-memory link and over loopback UDP, with BBR and with CUBIC.
#include <time.h>

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/log.hpp"
#include "common/quic_endpoint.hpp"
#include "common/runtime.hpp"
#include "common/tls_cert.hpp"
#include "tests/support/memory_link.hpp"

namespace vorn_common {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// 256 MiB (268,435,456 bytes) per timed iteration, sent one way on the stream that setup opened.
constexpr std::size_t kBytesPerIteration = std::size_t{256} << 20;

// The values are the first benchmark argument, so their order must match the first list in
// ArgsProduct below.
enum Transport { kMemory = 0, kUdp = 1 };
// Third argument: kUp sends from client to server, kDown from server to client.
enum Direction { kUp = 0, kDown = 1 };

// CPU time of every thread in the process, in seconds, so it covers sender, receiver and any
// worker threads the runtime uses.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Writes `total` bytes in chunks of at most 64 KiB, with the last one trimmed: 100,000 bytes go
// out as 65,536 then 34,464. async_write completes only once the whole chunk is taken.
awaitable<void> send_bytes(QuicStream& s, std::size_t total) {
  std::vector<uint8_t> chunk(65536, 0xa5);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(chunk.size(), total - done);
    co_await asio::async_write(s, asio::buffer(chunk.data(), n), use_awaitable);
    done += n;
  }
}

// Reads until exactly `total` bytes have arrived. Each read is capped at what is still owed, so on
// a stream reused across iterations it never swallows bytes that belong to the next one.
awaitable<void> receive_bytes(QuicStream& s, std::size_t total) {
  std::vector<uint8_t> buf(262144);
  for (std::size_t got = 0; got < total;) {
    got += co_await s.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), total - got)),
                                      use_awaitable);
  }
}

// Everything one benchmark run keeps alive. Members are destroyed in reverse order, so the streams
// and connections go before the server, and the runtime whose executor they use goes last.
struct Pair {
  std::unique_ptr<Runtime> rt;
  std::optional<QuicServer> server;
  std::shared_ptr<QuicConnection> client;
  std::shared_ptr<QuicConnection> accepted;
  std::shared_ptr<QuicStream> client_stream;
  std::shared_ptr<QuicStream> server_stream;
};

// Returns nullptr if libsodium or the server config cannot be set up; the caller skips the
// benchmark then.
std::unique_ptr<Pair> make_pair(Transport transport, const char* algorithm) {
  log::install("warn", log::Style::Never);
  if (sodium_init() < 0) return nullptr;
  auto p = std::make_unique<Pair>();
  p->rt = std::move(*Runtime::create());
  auto ck = generate_self_signed_certificate("bench.vorn");
  QuicConfig qc;
  qc.algorithm = algorithm;
  auto config = build_quic_server_config(qc, ck->cert_pem, ck->key_pem, 1400);
  if (!config) return nullptr;
  QuicClientSettings settings;
  // The client takes the server's transport settings, so both ends run the same congestion
  // controller.
  settings.transport = config->transport;

  std::shared_ptr<DatagramSocket> server_socket, client_socket;
  // The in-memory link joins two sockets with fixed addresses on the runtime's executor, with no
  // kernel sockets involved.
  if (transport == kMemory) {
    auto link = vorn_test::MemoryLink::create(p->rt->executor());
    server_socket = link->add_socket(SocketAddr(asio::ip::make_address("10.0.0.1"), 443));
    client_socket = link->add_socket(SocketAddr(asio::ip::make_address("10.0.0.2"), 5000));
  } else {
    // Port 0 lets the OS pick free ports; the server's real address is read back from the socket
    // below.
    const SocketAddr any(asio::ip::make_address("127.0.0.1"), 0);
    server_socket = *UdpDatagramSocket::bind(p->rt->executor(), any);
    client_socket = *UdpDatagramSocket::bind(p->rt->executor(), any);
  }
  const SocketAddr server_addr = server_socket->local_address();
  p->server = *QuicServer::create(p->rt->executor(), server_socket, std::move(*config));
  // Connect and accept must run at the same time, since each completes only with the other's help;
  // && waits for both.
  p->rt->block_on([&]() -> awaitable<void> {
    auto both = co_await (QuicClient::connect(p->rt->executor(), client_socket, server_addr,
                                              ck->cert_pem, settings) &&
                          p->server->accept());
    p->client = std::move(*std::get<0>(both));
    p->accepted = std::get<1>(both);
    p->client_stream = std::move(*co_await p->client->open_bidi_stream());
    // The server sees the stream once something arrives on it.
    co_await asio::async_write(*p->client_stream, asio::buffer("x", 1), use_awaitable);
    p->server_stream = co_await p->accepted->accept_bidi_stream();
    // The single setup byte is read off here, so the server stream holds nothing when the timed
    // loop begins.
    co_await receive_bytes(*p->server_stream, 1);
  }());
  return p;
}

void BM_QuicBulkTransfer(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  // Second argument 0 means BBR and 1 means CUBIC.
  const bool bbr = state.range(1) == 0;
  const auto direction = static_cast<Direction>(state.range(2));
  auto p = make_pair(transport, bbr ? "bbr" : "cubic");
  if (!p) {
    state.SkipWithError("setup failed");
    return;
  }
  // The one stream pair is reused for every iteration; only which end writes changes with the
  // direction.
  QuicStream& tx = direction == kUp ? *p->client_stream : *p->server_stream;
  QuicStream& rx = direction == kUp ? *p->server_stream : *p->client_stream;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    // Send and receive run together in one block_on: a sender alone would stall once the
    // receiver's flow-control window filled.
    p->rt->block_on([&]() -> awaitable<void> {
      co_await (send_bytes(tx, kBytesPerIteration) && receive_bytes(rx, kBytesPerIteration));
    }());
    cpu += process_cpu_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // For example, 3 iterations give 805,306,368 bytes; over 2 s of wall time that is 3.22 Gbit/s,
  // and 3 s of CPU in that time gives cpu_cores 1.5 and about 3.73 CPU seconds per GB.
  const double bytes =
      static_cast<double>(kBytesPerIteration) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["Gbit/s"] = bytes * 8 / wall / 1e9;
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
  state.counters["cpu_cores"] = cpu / wall;
  state.SetLabel(std::string(transport == kMemory ? "memory" : "udp") + (bbr ? "/bbr" : "/cubic") +
                 (direction == kUp ? "/client->server" : "/server->client"));
  // Streams are dropped before the close, and the wait lasts until the server side reports the
  // connection closed.
  p->client_stream.reset();
  p->server_stream.reset();
  p->rt->block_on([&]() -> awaitable<void> {
    p->client->close(0, "done");
    co_await p->accepted->wait_closed();
  }());
}

// Runs 2 × 2 × 2 = 8 combinations, and ArgNames labels each argument by what its value 1 means.
// Each run makes three fixed iterations of 256 MiB, timed by wall clock.
BENCHMARK(BM_QuicBulkTransfer)
    ->ArgsProduct({{kMemory, kUdp}, {0, 1}, {kUp, kDown}})
    ->ArgNames({"udp", "cubic", "down"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn_common

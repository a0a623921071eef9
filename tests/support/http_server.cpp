/*
 * Serves HTTP/1.1 on a loopback port from a background thread: the constructor binds port 0,
 * spawns an accept coroutine and runs the io_context on its own thread. Each accepted connection
 * gets a serve coroutine that reads a head up to the blank line, then exactly Content-Length body
 * bytes, calls the handler, records the request under the mutex and writes a reply. It then loops,
 * so a keep-alive client can send several requests on one socket.
 */
#include "tests/support/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vorn_test {

using asio::ip::tcp;

namespace {

// Awaited operations hand back their error_code in a tuple instead of throwing, so each loop can
// end its coroutine quietly on any socket error.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strips spaces and tabs at both ends and a trailing carriage return; an all-blank value becomes
// empty, e.g. "  json \t" gives "json".
std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Splits the request line at its first two spaces into method and target, then walks each
// CRLF-ended line after it. The head ends with the blank line; that empty segment has no colon and
// is skipped, and the loop stops once pos + 2 reaches the end of the head.
HttpRequest parse_head(const std::string& head) {
  HttpRequest req;
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string h = head.substr(start, pos == std::string::npos ? pos : pos - start);
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    // Names are lower-cased and values trimmed; assigning by key means a repeated header
    // overwrites the earlier one.
    req.headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
  }
  return req;
}

// Only 200, 403 and 500 get their standard phrase; any other status is sent with the placeholder
// "Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

struct TestHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::function<HttpReply(const HttpRequest&)> handler;
  mutable std::mutex mu;
  std::vector<HttpRequest> requests;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket sock) {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(sock, buf, "\r\n\r\n", kTuple);
      if (ec) co_return;
      // n counts bytes up to and including the blank line; anything the streambuf already holds
      // beyond it is body or the next request, and stays buffered.
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      HttpRequest req = parse_head(head);
      std::size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
        length = std::stoul(it->second);
      }
      // Only the part of the body not yet buffered is read: Content-Length 10 with 4 bytes
      // buffered reads exactly 6 more.
      if (buf.size() < length) {
        auto [ec2, got] = co_await asio::async_read(
            sock, buf, asio::transfer_exactly(length - buf.size()), kTuple);
        if (ec2) co_return;
      }
      req.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + length);
      buf.consume(length);
      // The handler runs on the server thread before the request is recorded, so requests() does
      // not list a request whose handler is still running.
      HttpReply reply = handler(req);
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      if (reply.never_answer) {
        // Hold the connection until the client gives up.
        char byte;
        // Any completion, whether data, eof or error, ends the coroutine and destroys the socket;
        // the result is ignored.
        co_await sock.async_read_some(asio::buffer(&byte, 1), kTuple);
        co_return;
      }
      std::string out = fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
          reply.status, reason(reply.status), reply.body.size(), reply.body);
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kTuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Any accept error ends the loop; each connection runs as its own detached coroutine on the
      // same io_context, so every handler call happens on the one server thread.
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

TestHttpServer::TestHttpServer(std::function<HttpReply(const HttpRequest&)> handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose a free port; base_url reads it back from the acceptor.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread holds its own shared_ptr to Impl, so the io_context it runs stays alive for as long
  // as run() is executing.
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  // Stopping makes run() return, so join finishes even while connections are still open.
  impl_->io.stop();
  impl_->thread.join();
}

std::string TestHttpServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->acceptor.local_endpoint().port());
}

std::vector<HttpRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Binds port 0 to learn a free loopback port; the acceptor closes when it leaves scope, so nothing
// listens there afterwards.
int unused_tcp_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace vorn_test

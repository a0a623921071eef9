// A tiny HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. It runs on
// its own thread, keeps connections alive and records every request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn_test {

struct HttpRequest {
  std::string method;
  std::string target;
  // Header names in lower case; a header sent twice keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  // Keeps the connection open and never answers.
  bool never_answer = false;
};

class TestHttpServer {
 public:
  explicit TestHttpServer(std::function<HttpReply(const HttpRequest&)> handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A loopback port nothing listens on (bound once, then closed).
int unused_tcp_port();

}  // namespace vorn_test

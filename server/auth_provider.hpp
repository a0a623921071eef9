// Access control: may the client with this key fingerprint connect?
//
// The local allow list is checked first; then each remote authorisation
// server in turn, over HTTP, until one gives a parsable answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/runtime.hpp"

namespace vorn_server {

class HttpClient;
using vorn_common::Result;
using vorn_common::Status;

// Process-wide HTTP client set-up; call once from main before any thread
// makes a request. Later calls do nothing.
Status init_http_client();

class AuthProvider {
 public:
  // Total time allowed for one remote check: connect, send, answer and body.
  static constexpr long kRequestTimeoutMs = 3000;

  // Fails when the token holds a control character: it travels as an HTTP
  // header value, where CR or LF would inject headers of its own.
  // `pool` runs the blocking requests and must outlive the provider.
  static Result<std::shared_ptr<AuthProvider>> create(std::vector<std::string> allowed_clients,
                                                      std::vector<std::string> auth_servers,
                                                      std::string auth_token,
                                                      vorn_common::BlockingPool& pool);
  ~AuthProvider();
  AuthProvider(const AuthProvider&) = delete;
  AuthProvider& operator=(const AuthProvider&) = delete;

  // Never fails: every problem is logged and counts as "not allowed".
  // Takes at most kRequestTimeoutMs per remote server asked.
  asio::awaitable<bool> is_client_allowed(std::string fingerprint) const;

 private:
  AuthProvider(std::vector<std::string> allowed_clients, std::vector<std::string> auth_servers,
               vorn_common::BlockingPool& pool, std::shared_ptr<const HttpClient> http);

  std::vector<std::string> allowed_clients_;
  std::vector<std::string> auth_servers_;
  vorn_common::BlockingPool& pool_;
  std::shared_ptr<const HttpClient> http_;
};

}  // namespace vorn_server

/*
 * Decides whether a key fingerprint may connect: the local allow list first, then each remote
 * server in turn, by POSTing {"fingerprint": ...} to its /check_access path. AuthProvider::create
 * checks the token, runs the process-wide curl set-up once and builds one shared HttpClient
 * holding the header list and a small pool of idle easy handles. Each remote check runs
 * HttpClient::check on the blocking pool. That call borrows a handle, performs the request, hands
 * the handle back and sorts the result into failed, unparsable or answered. Only an answered
 * outcome ends the loop over servers.
 */
#include "server/auth_provider.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace vorn_server {

namespace {

constexpr vorn_common::log::Target kLog("vorn_server::auth_provider");

// An answer is one small JSON object; anything longer is not one.
constexpr std::size_t kMaxResponseBytes = 64 * 1024;
// Idle easy handles kept for reuse: each keeps its connections open.
constexpr std::size_t kMaxIdleHandles = 8;

// Failed means the transfer did not complete and carries curl's message. Unparsable covers an
// oversized body or one with no boolean "allowed". Only Answered carries a meaningful allowed
// flag.
struct Outcome {
  enum class Kind { Failed, Unparsable, Answered };
  Outcome(Kind k, bool a, std::string e) : kind(k), allowed(a), error(std::move(e)) {}
  Kind kind;
  bool allowed;
  std::string error;
};

struct Body {
  std::string data;
  bool overflow = false;
};

// curl write callback that appends each chunk to the Body. With 60 KiB already held, a 5 KiB chunk
// would reach 65 KiB, above the 64 KiB cap, so the flag is set and nothing is appended.
std::size_t collect_body(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  if (body->data.size() + n > kMaxResponseBytes) {
    body->overflow = true;
    return 0;  // makes curl abort the transfer
  }
  body->data.append(ptr, n);
  return n;
}

// Matches bytes 0x00 to 0x1f and DEL. The cast to unsigned char keeps bytes above 0x7f from
// reading as negative, so UTF-8 text passes.
bool has_control_char(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

// Shared by the provider and its requests in flight on the blocking pool.
class HttpClient {
 public:
  // curl_slist_append returns null on failure and leaves the old list intact. headers_ is
  // therefore replaced only on success, and the destructor frees whatever was built.
  static Result<std::shared_ptr<HttpClient>> create(const std::string& token) {
    auto client = std::shared_ptr<HttpClient>(new HttpClient());
    // "Name:" with an empty value makes curl drop the header; "Name;" sends it empty.
    const std::string auth = token.empty() ? std::string("X-Auth-Key;") : "X-Auth-Key: " + token;
    for (const std::string& h : {auth, std::string("content-type: application/json")}) {
      curl_slist* next = curl_slist_append(client->headers_, h.c_str());
      if (next == nullptr) return vorn_common::fail("Failed to build the HTTP client");
      client->headers_ = next;
    }
    return client;
  }

  // Requests in flight hold their own copy of the shared pointer, so the client is destroyed only
  // once none are running and every live handle sits in idle_.
  ~HttpClient() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_slist_free_all(headers_);
  }

  // Blocks for at most the request timeout.
  Outcome check(const std::string& url, const std::string& request_body) const {
    // Null only when the pool is empty and curl_easy_init fails.
    CURL* h = take();
    if (h == nullptr) return {Outcome::Kind::Failed, false, "Failed to create an HTTP request"};
    Body body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // A reused handle keeps earlier options, so every option this request depends on is set again
    // here. CURLOPT_NOSIGNAL keeps curl's timeouts from using signals, which would be unsafe on
    // pool threads.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    // curl does not copy these bytes, so request_body must stay alive until curl_easy_perform
    // returns; the reference guarantees that.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, AuthProvider::kRequestTimeoutMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(h);
    // The handle outlives this frame; leave it no pointers into it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    give_back(h);

    // Checked before rc: aborting from the write callback also makes curl_easy_perform fail, and
    // this order reports an oversized answer as unparsable rather than as a failed transfer.
    if (body.overflow) return {Outcome::Kind::Unparsable, false, {}};
    if (rc != CURLE_OK) {
      return {Outcome::Kind::Failed, false, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)};
    }
    // The status code does not matter: only the body decides.
    auto json = nlohmann::json::parse(body.data, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {Outcome::Kind::Unparsable, false, {}};
    auto it = json.find("allowed");
    if (it == json.end() || !it->is_boolean()) return {Outcome::Kind::Unparsable, false, {}};
    return {Outcome::Kind::Answered, it->get<bool>(), {}};
  }

 private:
  HttpClient() = default;

  // The lock covers only the pop; creating a new handle happens outside it.
  CURL* take() const {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // At most kMaxIdleHandles are kept; a surplus handle is cleaned up after the lock is released.
  void give_back(CURL* h) const {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  curl_slist* headers_ = nullptr;
  mutable std::mutex mu_;
  mutable std::vector<CURL*> idle_;
};

Status init_http_client() {
  // The static local runs curl_global_init exactly once, even under concurrent first calls. Later
  // calls see the same cached code, so a failed set-up keeps failing.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return vorn_common::fail(std::string("Failed to initialise the HTTP client: ") +
                             curl_easy_strerror(rc));
  }
  return {};
}

AuthProvider::AuthProvider(std::vector<std::string> allowed_clients,
                           std::vector<std::string> auth_servers, vorn_common::BlockingPool& pool,
                           std::shared_ptr<const HttpClient> http)
    : allowed_clients_(std::move(allowed_clients)),
      auth_servers_(std::move(auth_servers)),
      pool_(pool),
      http_(std::move(http)) {}

AuthProvider::~AuthProvider() = default;

Result<std::shared_ptr<AuthProvider>> AuthProvider::create(std::vector<std::string> allowed_clients,
                                                           std::vector<std::string> auth_servers,
                                                           std::string auth_token,
                                                           vorn_common::BlockingPool& pool) {
  // Validated before any curl set-up, so a bad token fails without touching global state.
  if (has_control_char(auth_token)) {
    return vorn_common::fail("auth_server_token must not contain control characters");
  }
  VORN_TRY(init_http_client());
  auto http = HttpClient::create(auth_token);
  if (!http) return vorn_common::fail(std::move(http).error());
  return std::shared_ptr<AuthProvider>(new AuthProvider(
      std::move(allowed_clients), std::move(auth_servers), pool, std::move(*http)));
}

asio::awaitable<bool> AuthProvider::is_client_allowed(std::string fingerprint) const {
  // Exact, case-sensitive string match against the configured list.
  if (std::find(allowed_clients_.begin(), allowed_clients_.end(), fingerprint) !=
      allowed_clients_.end()) {
    co_return true;
  }
  if (auth_servers_.empty()) {
    kLog.warn("[Auth] Client {} not found in local config and no auth servers defined",
              fingerprint);
    co_return false;
  }
  // The replace handler turns invalid UTF-8 in the fingerprint into replacement characters instead
  // of throwing.
  const std::string body = nlohmann::json{{"fingerprint", fingerprint}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (const std::string& base : auth_servers_) {
    // The lambda copies the client pointer, URL and body, so the pool task owns everything it
    // touches.
    auto request = [http = http_, url = base + "/check_access", body] {
      return http->check(url, body);
    };
    Outcome out = co_await vorn_common::spawn_blocking(pool_, std::move(request));
    switch (out.kind) {
      case Outcome::Kind::Failed:
        kLog.error("[Auth] Failed to contact {}: {}. Trying next...", base, out.error);
        continue;
      case Outcome::Kind::Unparsable:
        kLog.error("[Auth] Failed to parse response from {}", base);
        continue;
      case Outcome::Kind::Answered:
        if (out.allowed) {
          kLog.info("[Auth] Client {} allowed by remote server {}", fingerprint, base);
        } else {
          kLog.warn("[Auth] Client {} rejected by remote server {}", fingerprint, base);
        }
        // The first server to answer decides, whether it allows or rejects; later servers are not
        // asked.
        co_return out.allowed;
    }
  }
  // Reached only when every server failed or gave an unparsable answer.
  kLog.warn("[Auth] Client {} access denied (all checks failed)", fingerprint);
  co_return false;
}

}  // namespace vorn_server

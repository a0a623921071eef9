/*
 * Tests AuthProvider's client check against a local allow list and remote check servers that
 * TestHttpServer runs on loopback. Each test builds a provider through the fixture's make, which
 * passes the fixture runtime's blocking handle to AuthProvider::create. The check is then driven
 * to completion with block_on, and the test inspects the requests each server recorded and the
 * lines captured in the log. Servers are asked in the order listed, and the first one whose body
 * parses decides the answer, even when that answer is a refusal. A failed contact or an unparsable
 * body moves on to the next server, and a fingerprint found in the local list is answered without
 * any request.
 */
#include "server/auth_provider.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace vorn_server {
namespace {

using vorn_test::HttpReply;
using vorn_test::HttpRequest;
using vorn_test::TestHttpServer;

// The fingerprint every check sends unless a test passes another; tests match it verbatim in
// request bodies and in log lines.
constexpr const char* kFp = "Zmh6rfhivXdsj8GLjp+OIA==";

// Builds the canned reply a TestHttpServer handler returns for every request: the given status
// code with the given body.
HttpReply answer(int status, std::string body) { return HttpReply{status, std::move(body)}; }

class AuthProviderTest : public ::testing::Test {
 protected:
  // Runs before each test body, so every provider the test creates sees no proxy settings.
  AuthProviderTest() {
    // The test servers are on loopback; a proxy from the environment would
    // stand in between.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
  }

  // The defaults give a token of "key" and an empty local list, so unless a test passes
  // fingerprints, only the servers decide.
  std::shared_ptr<AuthProvider> make(std::vector<std::string> servers, std::string token = "key",
                                     std::vector<std::string> allowed = {}) {
    auto p = AuthProvider::create(std::move(allowed), std::move(servers), std::move(token),
                                  rt->blocking());
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
  // Blocks the test thread until the asynchronous check has finished trying its local list and
  // servers, then returns its verdict.
  bool allowed(const AuthProvider& p, std::string fp = kFp) {
    return rt->block_on(p.is_client_allowed(std::move(fp)));
  }

  // The runtime whose blocking handle each provider receives and on which every check is awaited.
  std::unique_ptr<vorn_common::Runtime> rt = std::move(*vorn_common::Runtime::create());
  // Records log output at the info level, so tests can search it with contains and count and reset
  // it with clear.
  vorn_test::LogCapture log{"info"};
};

// One check sends exactly one POST to /check_access, with the token in x-auth-key and the
// fingerprint as a JSON body; the success line names the server but not the token.
TEST_F(AuthProviderTest, SendsTheCheckRequest) {
  TestHttpServer server([](const HttpRequest&) { return answer(200, R"({"allowed":true})"); });
  auto p = make({server.base_url()}, "s3cret");
  EXPECT_TRUE(allowed(*p));
  ASSERT_EQ(server.requests().size(), 1u);
  const HttpRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/check_access");
  EXPECT_EQ(req.headers.at("x-auth-key"), "s3cret");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  EXPECT_EQ(req.headers.at("accept"), "*/*");
  EXPECT_EQ(req.body, R"({"fingerprint":"Zmh6rfhivXdsj8GLjp+OIA=="})");
  EXPECT_EQ(log.count("[Auth] Client Zmh6rfhivXdsj8GLjp+OIA== allowed by remote server " +
                      server.base_url()),
            1u);
  // The token must not appear anywhere in the captured log, not even inside another line.
  EXPECT_FALSE(log.contains("s3cret"));

  // The base URL is joined as it is, trailing slash and all.
  auto slash = make({server.base_url() + "/"});
  EXPECT_TRUE(allowed(*slash));
  EXPECT_EQ(server.requests().back().target, "//check_access");
}

// An empty token still produces the header with an empty value; the header is not dropped.
TEST_F(AuthProviderTest, EmptyTokenIsSentAsAnEmptyHeader) {
  TestHttpServer server([](const HttpRequest&) { return answer(200, R"({"allowed":false})"); });
  auto p = make({server.base_url()}, "");
  EXPECT_FALSE(allowed(*p));
  ASSERT_EQ(server.requests().size(), 1u);
  ASSERT_TRUE(server.requests()[0].headers.count("x-auth-key"));
  EXPECT_EQ(server.requests()[0].headers.at("x-auth-key"), "");
}

// Only the body decides: a 500 status carrying allowed true still admits, and extra members are
// ignored. Any body that is not an object with a boolean "allowed" member counts as a parse
// failure and denies.
TEST_F(AuthProviderTest, AnswersOfOneServer) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool allowed;
    const char* logged;
  };
  const Case cases[] = {
      {"allowed", 200, R"({"allowed":true})", true, "allowed by remote server"},
      {"rejected", 200, R"({"allowed":false})", false, "rejected by remote server"},
      {"error status, allowed", 500, R"({"allowed":true,"why":"x"})", true, "allowed by remote"},
      {"empty body", 200, "", false, "Failed to parse response from"},
      {"not a boolean", 200, R"({"allowed":"true"})", false, "Failed to parse response from"},
      {"member missing", 200, R"({"allow":true})", false, "Failed to parse response from"},
      {"not an object", 200, "[true]", false, "Failed to parse response from"},
      {"truncated", 200, R"({"allowed":tr)", false, "Failed to parse response from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The handler captures c by reference, and the server lives for one iteration, so each case
    // gets a fresh server, provider and log.
    TestHttpServer server([&](const HttpRequest&) { return answer(c.status, c.body); });
    auto p = make({server.base_url()});
    EXPECT_EQ(allowed(*p), c.allowed);
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
    // The final denial line is checked only for parse failures; the plain "rejected" case is a
    // decided answer, not a failed check.
    if (!c.allowed && std::string(c.logged).find("parse") != std::string::npos) {
      EXPECT_TRUE(
          log.contains("[Auth] Client Zmh6rfhivXdsj8GLjp+OIA== access denied "
                       "(all checks failed)"));
    }
  }
}

// Servers are asked in order, and the first parsable answer ends the walk, whether it admits or
// refuses.
TEST_F(AuthProviderTest, FirstParsableAnswerDecides) {
  TestHttpServer refuses([](const HttpRequest&) { return answer(200, R"({"allowed":false})"); });
  TestHttpServer admits([](const HttpRequest&) { return answer(200, R"({"allowed":true})"); });
  TestHttpServer garbled([](const HttpRequest&) { return answer(200, "<html>"); });
  // A loopback port with nothing listening on it; the test expects connecting to it to fail.
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(vorn_test::unused_tcp_port());

  EXPECT_FALSE(allowed(*make({refuses.base_url(), admits.base_url()})));
  // The refusal from the first server decided the answer, so the second server was never
  // contacted.
  EXPECT_EQ(admits.requests().size(), 0u);

  // The unreachable server and the garbled body both fall through, each logging its own failure,
  // until the third server admits.
  EXPECT_TRUE(allowed(*make({unreachable, garbled.base_url(), admits.base_url()})));
  EXPECT_TRUE(log.contains("[Auth] Failed to contact " + unreachable + ": "));
  EXPECT_TRUE(log.contains(". Trying next..."));
  EXPECT_TRUE(log.contains("[Auth] Failed to parse response from " + garbled.base_url()));
  EXPECT_EQ(admits.requests().size(), 1u);
}

// A fingerprint on the local list is allowed with no request and no log line, even though the only
// listed server would refuse.
TEST_F(AuthProviderTest, LocalListAndNoServers) {
  TestHttpServer refuses([](const HttpRequest&) { return answer(200, R"({"allowed":false})"); });
  auto p = make({refuses.base_url()}, "key", {"other", kFp});
  EXPECT_TRUE(allowed(*p));
  EXPECT_EQ(refuses.requests().size(), 0u);
  EXPECT_EQ(log.text(), "");

  // With the fingerprint absent from the local list and no servers configured, the client is
  // denied with a message of its own.
  EXPECT_FALSE(allowed(*make({}, "key", {"other"})));
  EXPECT_TRUE(
      log.contains("[Auth] Client Zmh6rfhivXdsj8GLjp+OIA== not found in local config and "
                   "no auth servers defined"));
}

// A server that accepts the connection but never replies makes the request time out. The timeout
// is logged as a failed contact, and with no other server left the client is denied.
TEST_F(AuthProviderTest, SilentServerCountsAsFailedToContact) {
  HttpReply silent;
  silent.never_answer = true;
  TestHttpServer server([&](const HttpRequest&) { return silent; });
  EXPECT_FALSE(allowed(*make({server.base_url()})));
  EXPECT_TRUE(log.contains("[Auth] Failed to contact " + server.base_url() + ": ")) << log.text();
  EXPECT_TRUE(log.contains("timed out")) << log.text();
  EXPECT_TRUE(log.contains("access denied (all checks failed)"));
}

// Creation refuses a token containing CR, LF, tab, DEL or ESC, because the token goes into a
// header value.
TEST_F(AuthProviderTest, TokenWithControlCharactersIsRefused) {
  for (const char* token : {"a\r\nX-Evil: 1", "a\nb", "a\rb", "a\tb", "\x7f", "\x1b[0m"}) {
    SCOPED_TRACE(token);
    // Creation fails before any request is made, so the server URL is never contacted.
    auto p = AuthProvider::create({}, {"http://127.0.0.1:1"}, token, rt->blocking());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "auth_server_token must not contain control characters");
  }
  // Non-ASCII letters, spaces and "=+/" are accepted, and the token check applies even when no
  // servers are listed.
  EXPECT_TRUE(AuthProvider::create({}, {}, "ключ-1 =+/", rt->blocking()));
}

}  // namespace
}  // namespace vorn_server

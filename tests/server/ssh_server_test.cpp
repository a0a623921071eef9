/*
 * Runs run_ssh_server on a loopback port inside the test runtime and drives it with OpenSSH, with
 * paramiko scripts run through python3, and with the project's own SSH client. The tests expect
 * the server to accept the none method and reject password, public-key and keyboard-interactive
 * attempts, closing the connection after ten rejections. They also expect it to refuse forwarding
 * and exec, to answer a shell request with a welcome line, and to hand session channels to the
 * SshSessionStarter coroutine. RunningServer starts the server and waits for its port or an early
 * result, and the fixture gives each test a fresh runtime, temporary directory and Ed25519 host
 * key. Further tests cover echo under flow control and rekeying, the idle timeout, start-up
 * failures, and host keys in several file formats.
 */
#include "server/ssh_server.hpp"

#include <stdlib.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/keys.hpp"
#include "common/runtime.hpp"
#include "common/ssh_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process.hpp"

namespace vorn_server {
namespace {

namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::tcp;
using vorn_common::Bytes;
using vorn_common::Runtime;
using vorn_common::SocketAddr;
using vorn_common::SshChannelAdapter;
using vorn_common::SshClientOptions;
using vorn_common::SshClientStream;
using vorn_common::Status;
using vorn_test::run_process;

// Makes each awaited operation return its error code in a tuple instead of throwing, so the loops
// below can end quietly on a closed stream.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kPython = "/usr/bin/python3";

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorn_ssh_XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates a directory that only the current user can
    // access.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Runs a helper program, records a test failure if it exits nonzero, and returns its stdout either
// way.
std::string run_ok(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out;
}

std::string make_key(const fs::path& dir, const std::string& name,
                     std::vector<std::string> keygen_args) {
  std::string path = (dir / name).string();
  // -N with an empty argument means no passphrase and -C gives an empty comment, so the server can
  // load the key unattended. The caller's arguments choose the key type, size and file format.
  std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", "", "-f", path};
  argv.insert(argv.end(), keygen_args.begin(), keygen_args.end());
  run_ok(argv);
  return path;
}

// "SHA256:..." as ssh-keygen prints it for the key's .pub file.
std::string keygen_fingerprint(const std::string& key_path) {
  std::string out = run_ok({"/usr/bin/ssh-keygen", "-l", "-f", key_path + ".pub"});
  // ssh-keygen -l prints the bit count, fingerprint, comment and type separated by spaces, and the
  // second field is taken here.
  auto start = out.find(' ') + 1;
  return out.substr(start, out.find(' ', start) - start);
}

// ssh-keygen cannot read PKCS#8 Ed25519 keys; derive the fingerprint from
// the public key that openssl extracts.
std::string openssl_ed25519_fingerprint(const std::string& key_path) {
  std::string der =
      run_ok({"/usr/bin/openssl", "pkey", "-in", key_path, "-pubout", "-outform", "DER"});
  // An Ed25519 public key in DER SubjectPublicKeyInfo form is 44 bytes, a 12-byte header followed
  // by the 32-byte key, which is why the last 32 bytes are used.
  EXPECT_EQ(der.size(), 44u);
  Bytes blob;
  // Appends a 4-byte big-endian length and then the bytes, which is SSH's wire encoding of a
  // string. The two strings together form the public-key blob that an SSH fingerprint hashes.
  auto put = [&blob](std::string_view s) {
    for (int shift = 24; shift >= 0; shift -= 8)
      blob.push_back(static_cast<uint8_t>(s.size() >> shift));
    blob.insert(blob.end(), s.begin(), s.end());
  };
  put("ssh-ed25519");
  put(std::string_view(der).substr(der.size() - 32));
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), blob.data(), blob.size());
  std::string b64 = vorn_common::base64_encode(digest);
  // SSH fingerprints use base64 without padding, so everything from the first '=' onward is cut.
  return "SHA256:" + b64.substr(0, b64.find('='));
}

// Echoes 2-byte-length frames until the stream ends.
awaitable<Status> echo_frames(SshChannelAdapter stream, SocketAddr) {
  for (;;) {
    uint8_t header[2];
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), kAsTuple);
    // Any read error, including the end of the stream, ends the session with a success status.
    if (ec) co_return Status();
    // The 2-byte header is a big-endian payload length: 0x01 0x02 means 258 more bytes. The echoed
    // frame includes the header.
    Bytes frame(2 + (std::size_t{header[0]} << 8 | header[1]));
    frame[0] = header[0];
    frame[1] = header[1];
    auto [ec2, n2] = co_await asio::async_read(
        stream, asio::buffer(frame.data() + 2, frame.size() - 2), kAsTuple);
    if (ec2) co_return Status();
    co_await asio::async_write(stream, asio::buffer(frame), kAsTuple);
  }
}

// Well past libssh's window in both directions, so flow control matters.
constexpr int kFrames = 2000;

Bytes numbered_frame(int i) {
  // The payload length 1 + (i·389 mod 2048) stays within 1 to 2048 and changes from frame to
  // frame; frame 1 carries 390 bytes, 392 with its header. The contents depend on i, so a lost,
  // cut or reordered frame shows up as a mismatch.
  Bytes f(2 + static_cast<std::size_t>(1 + (i * 389) % 2048));
  f[0] = static_cast<uint8_t>((f.size() - 2) >> 8);
  f[1] = static_cast<uint8_t>(f.size() - 2);
  for (std::size_t j = 2; j < f.size(); ++j) f[j] = static_cast<uint8_t>(i + j);
  return f;
}

// Writes kFrames frames, then reads them back; the number that came back intact.
awaitable<int> round_trip(vorn_common::SshChannelReadHalf& reader,
                          vorn_common::SshChannelWriteHalf& writer) {
  // Every frame is written before any is read back, so the server has to keep reading while its
  // echoes pile up. With 2000 frames this exercises window handling in both directions.
  for (int i = 0; i < kFrames; ++i) {
    Bytes f = numbered_frame(i);
    co_await asio::async_write(writer, asio::buffer(f), kAsTuple);
  }
  int good = 0;
  for (int i = 0; i < kFrames; ++i) {
    Bytes want = numbered_frame(i);
    Bytes got(want.size());
    auto [ec, n] = co_await asio::async_read(reader, asio::buffer(got), kAsTuple);
    // Stops at the first error or mismatch, so the count is the length of the intact run from the
    // start.
    if (ec || got != want) break;
    ++good;
  }
  co_return good;
}

// run_ssh_server on 127.0.0.1 and a free port, until the runtime goes.
struct RunningServer {
  RunningServer(Runtime& rt, const std::string& key_path, SshSessionStarter start,
                SshServerSettings settings = {}) {
    // on_listening reports the bound endpoint; the promise carries the real port back to this
    // thread, since port 0 in ssh_bind_to lets the system choose a free one.
    auto bound = std::make_shared<std::promise<uint16_t>>();
    auto port_future = bound->get_future();
    settings.on_listening = [bound](const tcp::endpoint& ep) { bound->set_value(ep.port()); };
    ServerCoreConfig cfg;
    cfg.ssh_bind_to = "127.0.0.1:0";
    cfg.ssh_host_key = key_path;
    auto done = std::make_shared<std::promise<Status>>();
    result = done->get_future();
    // The completion handler ignores the exception pointer and stores the returned Status, which
    // StartupFailures reads through result.
    asio::co_spawn(
        rt.executor(), run_ssh_server(cfg, std::move(start), std::move(settings)),
        [done](const std::exception_ptr&, Status st) { done->set_value(std::move(st)); });
    // Either it listens, or it fails before that.
    for (int i = 0; i < 1000; ++i) {
      // Polls for up to about ten seconds. If neither future becomes ready, port stays 0, and the
      // tests assert against that.
      if (port_future.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
        port = port_future.get();
        break;
      }
      // A zero wait only checks whether run_ssh_server has already returned, so a failed start
      // ends the wait at once.
      if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    }
  }

  uint16_t port = 0;
  std::future<Status> result;
};

class SshServerTest : public ::testing::Test {
 protected:
  // sodium_init returns a negative value on failure; the PKCS#8 fingerprint helper relies on
  // libsodium's SHA-256.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  void SetUp() override {
    // Each test gets a fresh runtime and its own Ed25519 host key in its temporary directory.
    rt_ = std::move(*Runtime::create());
    key_ = make_key(dir_.path, "host_ed25519", {"-t", "ed25519"});
  }

  vorn_common::Result<SshClientStream> connect(uint16_t port, std::string expected_key = "") {
    SshClientOptions opts;
    opts.host = "127.0.0.1";
    opts.port = std::to_string(port);
    // Tests that do not check the host key pass an empty string here.
    opts.expected_host_key = std::move(expected_key);
    // Result has no default state, which co_spawn needs for the value.
    auto r = rt_->block_on([&]() -> awaitable<std::optional<vorn_common::Result<SshClientStream>>> {
      co_return co_await vorn_common::ssh_client_connect(std::move(opts));
    }());
    return std::move(*r);
  }

  int echo_round_trip(
      std::pair<vorn_common::SshChannelReadHalf, vorn_common::SshChannelWriteHalf>& halves) {
    // block_on runs the coroutine on the test's runtime and returns its result to this thread.
    return rt_->block_on(round_trip(halves.first, halves.second));
  }

  vorn_test::ProcessResult python(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    vorn_test::ProcessOptions opts;
    // The 60-second limit keeps a stuck script from hanging the test.
    opts.timeout = std::chrono::seconds(60);
    return run_process(argv, opts);
  }

  TempDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::string key_;
};

TEST_F(SshServerTest, OpenSshClientLogsInWithNoneAndGetsExactlyTheGreeting) {
  RunningServer server(*rt_, key_, echo_frames);
  ASSERT_NE(server.port, 0);
  // -T and -tt run without and with a forced terminal; in both cases stdout must be exactly
  // kSshGreeting and nothing else.
  for (const char* tty : {"-T", "-tt"}) {
    SCOPED_TRACE(tty);
    // With no config file, batch mode and no known-hosts file, the run needs no setup and shows no
    // prompts; the user name is arbitrary.
    auto r =
        run_process({"/usr/bin/ssh", "-F", "/dev/null", "-n", tty, "-o", "BatchMode=yes", "-o",
                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                     "LogLevel=ERROR", "-p", std::to_string(server.port), "anyuser@127.0.0.1"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, kSshGreeting) << r.err;
  }
}

// argv: port, attempts, then (after the key file) what to do last, then the
// methods to cycle through. "none" tries the "none" method; "wait" waits for
// the server to close the connection.
constexpr const char* kAuthScript = R"(
import sys, time, paramiko
port, attempts, key_file, last = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
kinds = sys.argv[5:]
t = paramiko.Transport(('127.0.0.1', port))
t.start_client(timeout=10)
key = paramiko.Ed25519Key.from_private_key_file(key_file)
attempt = {
    'password': lambda: t.auth_password('user', 'secret'),
    'publickey': lambda: t.auth_publickey('user', key),
    'keyboard-interactive': lambda: t.auth_interactive('user', lambda *a: ['secret']),
}
out = []
for i in range(attempts):
    kind = kinds[i % len(kinds)]
    try:
        attempt[kind]()
        out.append(kind + ':accepted')
    except paramiko.AuthenticationException:
        out.append(kind + ':rejected')
if last == 'none':
    t.auth_none('user')
    out.append('none:accepted')
else:
    for _ in range(100):
        if not t.is_active():
            break
        time.sleep(0.05)
    out.append('open' if t.is_active() else 'closed')
print(' '.join(out))
)";

TEST_F(SshServerTest, CredentialsAreRejectedAndNoneStillLogsIn) {
  RunningServer server(*rt_, key_, echo_frames);
  ASSERT_NE(server.port, 0);
  // Three attempts cycle once through the three credential methods, and auth_none must then still
  // succeed on the same transport.
  auto r = python(kAuthScript, {std::to_string(server.port), "3", key_, "none", "password",
                                "publickey", "keyboard-interactive"});
  EXPECT_EQ(r.out,
            "password:rejected publickey:rejected keyboard-interactive:rejected none:accepted\n")
      << r.err;
}

TEST_F(SshServerTest, TenRejectedAttemptsCloseTheConnection) {
  SshServerSettings settings;
  // Shortens the wait after each rejection so that ten attempts finish long before the script
  // stops waiting.
  settings.auth_reject_delay = std::chrono::milliseconds(10);
  RunningServer server(*rt_, key_, echo_frames, settings);
  ASSERT_NE(server.port, 0);
  // The script makes ten password attempts and then waits up to five seconds (100 × 0.05 s) for
  // the server to close the connection; it must report closed after the tenth rejection.
  auto r = python(kAuthScript, {std::to_string(server.port), "10", key_, "wait", "password"});
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "password:rejected ";
  EXPECT_EQ(r.out, expected + "closed\n") << r.err;
}

TEST_F(SshServerTest, OwnClientGetsItsFramesEchoedAndEndsTheSessionByLeaving) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  // Wraps echo_frames to count finished sessions; the counter is shared through a shared_ptr, so
  // it lives as long as any copy of the lambda.
  auto start = [ended](SshChannelAdapter stream, SocketAddr peer) -> awaitable<Status> {
    Status st = co_await echo_frames(std::move(stream), peer);
    ++*ended;
    co_return st;
  };
  RunningServer server(*rt_, key_, start);
  ASSERT_NE(server.port, 0);

  // A fingerprint other than the host key's must make the connection fail with a host key mismatch
  // message.
  auto mismatch = connect(server.port, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("host key mismatch"), std::string::npos);

  auto client = connect(server.port, keygen_fingerprint(key_));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->host_key_fingerprint, keygen_fingerprint(key_));

  // split yields separate read and write halves, so round_trip can write everything before it
  // reads.
  auto halves = std::move(client->stream).split();
  EXPECT_EQ(echo_round_trip(halves), kFrames);

  // Dropping the stream closes the connection, which ends the session's input.
  { auto gone = std::move(halves); }
  // Waits up to about ten seconds for the session coroutine to finish.
  for (int i = 0; i < 1000 && ended->load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended->load(), 1);
}

TEST_F(SshServerTest, FramesSurviveFrequentKeyReexchanges) {
  // Writes are held back while keys are re-exchanged; nothing may be lost or
  // reordered meanwhile.
  SshServerSettings settings;
  // The round trip moves about two megabytes each way, so a 64 KiB limit forces many key
  // re-exchanges while frames are in flight.
  settings.rekey_bytes = 64 * 1024;
  RunningServer server(*rt_, key_, echo_frames, settings);
  ASSERT_NE(server.port, 0);
  // No expected key is given, so only the data path is checked here.
  auto client = connect(server.port);
  ASSERT_TRUE(client) << client.error().message();
  auto halves = std::move(client->stream).split();
  EXPECT_EQ(echo_round_trip(halves), kFrames);
}

constexpr const char* kRefusalsScript = R"(
import sys, paramiko
t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))
t.start_client(timeout=10)
t.auth_none('anyone')
out = []
def expect_refusal(name, action):
    try:
        action()
        out.append(name + ':allowed')
    except Exception:
        out.append(name + ':refused')
expect_refusal('direct-tcpip', lambda: t.open_channel('direct-tcpip', ('127.0.0.1', 9), ('127.0.0.1', 1), timeout=10))
expect_refusal('tcpip-forward', lambda: t.request_port_forward('127.0.0.1', 0))
expect_refusal('exec', lambda: t.open_session(timeout=10).exec_command('id'))
shell = t.open_session(timeout=10)
shell.invoke_shell()
got = b''
while True:
    chunk = shell.recv(1024)
    if not chunk:
        break
    got += chunk
out.append('shell:' + repr(got))
print(' '.join(out))
)";

TEST_F(SshServerTest, ForwardingAndOtherRequestsAreRefusedWithoutHarm) {
  RunningServer server(*rt_, key_, echo_frames);
  ASSERT_NE(server.port, 0);
  // Each refusal must reach the client as an error without closing the transport, because the
  // shell request afterwards on the same connection still has to work.
  auto r = python(kRefusalsScript, {std::to_string(server.port)});
  // The shell receives the welcome line and then the end of the stream.
  EXPECT_EQ(r.out,
            "direct-tcpip:refused tcpip-forward:refused exec:refused "
            "shell:b'Welcome to Simple SSH Server.\\r\\n'\n")
      << r.err;
}

constexpr const char* kTwoChannelsScript = R"(
import sys, struct, paramiko
t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))
t.start_client(timeout=10)
t.auth_none('anyone')
first = t.open_session(timeout=10)
second = t.open_session(timeout=10)
frame = struct.pack('>H', 9) + b'via first'
first.sendall(frame)
second.settimeout(10)
got = b''
while len(got) < len(frame):
    chunk = second.recv(4096)
    if not chunk:
        break
    got += chunk
print('echoed on second' if got == frame else 'got %r' % got)
t.close()
)";

TEST_F(SshServerTest, NewSessionChannelEndsThePreviousStreamAndTakesAllData) {
  auto first_ended = std::make_shared<std::promise<std::size_t>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto start = [first_ended, count](SshChannelAdapter stream,
                                    SocketAddr peer) -> awaitable<Status> {
    // fetch_add returns the previous value, so only the first channel takes the draining branch
    // below; every later channel echoes.
    if (count->fetch_add(1) > 0) co_return co_await echo_frames(std::move(stream), peer);
    std::size_t total = 0;
    for (;;) {
      uint8_t buf[256];
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kAsTuple);
      // n is added before ec is checked because a read can return data together with an error.
      total += n;
      if (ec) break;
    }
    first_ended->set_value(total);
    co_return Status();
  };
  auto first_result = first_ended->get_future();
  RunningServer server(*rt_, key_, start);
  ASSERT_NE(server.port, 0);

  auto r = python(kTwoChannelsScript, {std::to_string(server.port)});
  EXPECT_EQ(r.out, "echoed on second\n") << r.err;
  // The first stream must end once the second channel opens and must receive none of the frame,
  // which goes only to the newest channel.
  ASSERT_EQ(first_result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first_result.get(), 0u);
}

TEST_F(SshServerTest, SessionErrorIsLogged) {
  vorn_test::LogCapture cap("info");
  auto start = [](SshChannelAdapter, SocketAddr) -> awaitable<Status> {
    // The error carries a nested cause, and the log must show only the outer message.
    co_return vorn_common::fail(
        vorn_common::Error("handshake failed", vorn_common::Error("inner")));
  };
  RunningServer server(*rt_, key_, start);
  ASSERT_NE(server.port, 0);
  auto client = connect(server.port);
  ASSERT_TRUE(client) << client.error().message();
  // Polls for up to about ten seconds for the log line to appear.
  for (int i = 0; i < 1000 && !cap.contains("disconnected abruptly"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cap.count("SSH Session disconnected abruptly: handshake failed"), 1u) << cap.text();
  EXPECT_FALSE(cap.contains("inner"));
}

TEST_F(SshServerTest, IdleConnectionIsClosed) {
  SshServerSettings settings;
  settings.inactivity_timeout = std::chrono::milliseconds(300);
  RunningServer server(*rt_, key_, echo_frames, settings);
  ASSERT_NE(server.port, 0);

  // Never sends its identification line.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), server.port});
  // The 10-second receive timeout bounds the test if the server never closes. The 9-second check
  // then shows that the close came from the 300 ms idle timeout and not from this timeout.
  timeval tv{10, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto started = std::chrono::steady_clock::now();
  std::string received;
  ssize_t n = 1;
  // Reads until the server closes (0), a read fails, or 100 reads have been made.
  for (int i = 0; i < 100 && n > 0; ++i) {
    char buf[256];
    n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n > 0) received.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(n, 0) << "expected the server to close the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  // The server still sends its own identification line before closing, so the received text starts
  // with SSH-2.0-.
  EXPECT_EQ(received.rfind("SSH-2.0-", 0), 0u) << received;
}

TEST_F(SshServerTest, StartupFailures) {
  {
    SCOPED_TRACE("missing host key");
    vorn_test::LogCapture cap("info");
    // A missing host key file must make run_ssh_server return an error without ever logging that
    // it started.
    RunningServer server(*rt_, (dir_.path / "absent").string(), echo_frames);
    ASSERT_EQ(server.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(server.result.get());
    EXPECT_FALSE(cap.contains("SSH Started On"));
  }
  {
    SCOPED_TRACE("address in use");
    asio::io_context io;
    // Holding a listener on the port makes the server's bind fail.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    vorn_test::LogCapture cap("info");
    ServerCoreConfig cfg;
    cfg.ssh_bind_to = addr;
    cfg.ssh_host_key = key_;
    Status st = rt_->block_on(run_ssh_server(cfg, echo_frames));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), asio::error_code(asio::error::address_in_use).message());
    // The started line is logged before the bind fails, and the returned error is the platform's
    // address-in-use message.
    EXPECT_EQ(cap.count("SSH Started On: " + addr), 1u);
  }
}

TEST_F(SshServerTest, HostKeysOfEachFormatServeKeyExchanges) {
  struct Case {
    const char* name;
    std::vector<std::string> keygen;  // empty: PKCS#8 Ed25519 from openssl
  };
  const Case cases[] = {
      {.name = "ed25519 openssh", .keygen = {"-t", "ed25519"}},
      {.name = "rsa openssh", .keygen = {"-t", "rsa", "-b", "2048"}},
      {.name = "ecdsa openssh", .keygen = {"-t", "ecdsa"}},
      {.name = "rsa pkcs1", .keygen = {"-t", "rsa", "-b", "2048", "-m", "PEM"}},
      {.name = "ecdsa sec1", .keygen = {"-t", "ecdsa", "-m", "PEM"}},
      {.name = "rsa pkcs8", .keygen = {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}},
      {.name = "ecdsa pkcs8", .keygen = {"-t", "ecdsa", "-m", "PKCS8"}},
      {.name = "ed25519 pkcs8", .keygen = {}},
  };
  // Each generated key gets a distinct file name, so a later case never overwrites an earlier key
  // in the shared directory.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    std::string expected;
    // ssh-keygen cannot produce or read PKCS#8 Ed25519, so openssl generates the key and the
    // fingerprint is computed by hand.
    if (c.keygen.empty()) {
      path = (dir_.path / "pkcs8_ed25519").string();
      run_ok({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", path});
      expected = openssl_ed25519_fingerprint(path);
    } else {
      path = make_key(dir_.path, "key" + std::to_string(i++), c.keygen);
      expected = keygen_fingerprint(path);
    }
    RunningServer server(*rt_, path, echo_frames);
    ASSERT_NE(server.port, 0);
    // Passing the expected fingerprint checks that the server signs with the key it loaded,
    // whatever the key's file format.
    auto client = connect(server.port, expected);
    ASSERT_TRUE(client) << client.error().message();
  }
}

}  // namespace
}  // namespace vorn_server

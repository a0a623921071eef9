/*
 * Checks how a QuicConfig becomes transport settings and how PEM certificate and key text becomes
 * a TLS identity. build_transport_config takes the user config plus a path MTU and produces
 * windows, a congestion choice, timeouts and MTU bounds. It logs one line per choice and refuses
 * values a QUIC variable-length integer cannot carry. load_cert_and_key parses a chain and a
 * private key from PEM text and gives each kind of failure its own message, and
 * build_quic_server_config joins both results with connection limits.
 */
#include "common/quic_settings.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/pem.hpp"
#include "common/tls_cert.hpp"
#include "tests/support/log_capture.hpp"

namespace vorn_common {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2^62 is one past the largest value a QUIC variable-length integer can encode.
constexpr uint64_t k2p62 = uint64_t{1} << 62;

// Records a test failure with the error text on refusal, and returns a default config so later
// checks fail visibly instead of reading an empty result.
QuicTransportConfig build_ok(const QuicConfig& c, uint16_t mtu = 1400) {
  auto t = build_transport_config(c, mtu);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : QuicTransportConfig{};
}

TEST(QuicTransportConfigTest, DefaultsGiveTheWorkedExample) {
  vorn_test::LogCapture cap("info");
  const auto t = build_ok(QuicConfig{});
  // The stream window is a quarter of the connection receive window: 3750000 / 4 = 937500. The
  // same ratio holds for the floors and for the configured windows below.
  EXPECT_EQ(t.receive_window, 3750000u);
  EXPECT_EQ(t.send_window, 1875000u);
  EXPECT_EQ(t.stream_receive_window, 937500u);
  EXPECT_EQ(t.congestion, CongestionControl::Bbr);
  EXPECT_EQ(t.initial_window, 3750000u);
  EXPECT_EQ(t.idle_timeout, seconds(3600));
  EXPECT_EQ(t.initial_rtt, milliseconds(60));
  EXPECT_EQ(t.initial_mtu, 1400);
  EXPECT_EQ(t.min_mtu, 1200);
  EXPECT_EQ(t.pmtud_upper_bound, 1500);
  EXPECT_TRUE(t.enable_gso);
  // Exactly these four info lines, in this order. Each is matched as a substring after the level
  // and target tag, so whatever precedes the tag does not matter.
  const std::vector<std::string> expected = {
      "QUIC Transport using BBR Congestion Control.",
      "BBR configured with initial window of 3750000 bytes.",
      "QUIC Transport Windows: Recv (Conn/Stream) = 3750000 / 937500 bytes. Send = 1875000 "
      "bytes. RTT = 60",
      "QUIC Transport: Max Idle Timeout set to 3600 seconds.",
  };
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), expected.size()) << cap.text();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(lines[i].find(" INFO  vorn_common::quic_settings] " + expected[i]), std::string::npos)
        << lines[i];
  }
}

TEST(QuicTransportConfigTest, ZeroRttFallsBackToTheFloors) {
  vorn_test::LogCapture cap("info");
  QuicConfig c;
  // With an RTT of zero the computed windows fall to their floors: 1 MiB for both windows, a
  // quarter of that per stream, and 2 MiB for the BBR initial window.
  c.expected_rtt_ms = 0;
  const auto t = build_ok(c);
  EXPECT_EQ(t.receive_window, 1048576u);
  EXPECT_EQ(t.send_window, 1048576u);
  EXPECT_EQ(t.stream_receive_window, 262144u);
  EXPECT_EQ(t.initial_window, 2097152u);
  // The transport RTT is raised to 1 ms, while the log still reports the configured 0.
  EXPECT_EQ(t.initial_rtt, milliseconds(1));
  EXPECT_TRUE(cap.contains("RTT = 0"));
}

TEST(QuicTransportConfigTest, ConfiguredWindowsWinButNotForTheBbrWindow) {
  QuicConfig c;
  c.receive_window = 5000000;
  c.send_window = 7;
  const auto t = build_ok(c);
  EXPECT_EQ(t.receive_window, 5000000u);
  EXPECT_EQ(t.stream_receive_window, 1250000u);
  EXPECT_EQ(t.send_window, 7u);
  // The BBR initial window keeps its computed value and ignores the configured receive window.
  EXPECT_EQ(t.initial_window, 3750000u);
  // An explicit stream window replaces the quarter-of-receive value.
  c.stream_receive_window = 123;
  EXPECT_EQ(build_ok(c).stream_receive_window, 123u);
}

TEST(QuicTransportConfigTest, AlgorithmIsCaseInsensitiveBbrElseCubic) {
  struct Case {
    const char* algorithm;
    CongestionControl expected;
  };
  // Only a case-insensitive match of bbr selects BBR. Any other text, including a near match or an
  // empty string, falls back to CUBIC.
  const Case cases[] = {{"bbr", CongestionControl::Bbr},    {"BBR", CongestionControl::Bbr},
                        {"Bbr", CongestionControl::Bbr},    {"cubic", CongestionControl::Cubic},
                        {"bbr2", CongestionControl::Cubic}, {"", CongestionControl::Cubic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    vorn_test::LogCapture cap("info");
    QuicConfig q;
    q.algorithm = c.algorithm;
    const auto t = build_ok(q);
    EXPECT_EQ(t.congestion, c.expected);
    if (c.expected == CongestionControl::Cubic) {
      // CUBIC uses a fixed initial window and writes no BBR line.
      EXPECT_EQ(t.initial_window, 12000u);
      EXPECT_TRUE(cap.contains("QUIC Transport using CUBIC Congestion Control."));
      EXPECT_FALSE(cap.contains("BBR configured"));
    }
  }
}

TEST(QuicTransportConfigTest, VarintLimits) {
  struct Case {
    const char* name;
    std::optional<uint64_t> receive, stream, send, idle;
    bool ok;
  };
  // The idle limit matches 2^62 / 1000 = 4611686018427387.9. Multiplying 4611686018427387 seconds
  // by 1000 stays below 2^62 and one more second does not, which is consistent with the timeout
  // being encoded in milliseconds.
  const Case cases[] = {
      {"receive 2^62-1", k2p62 - 1, 1, {}, {}, true},
      {"receive 2^62", k2p62, 1, {}, {}, false},
      {"stream 2^62", {}, k2p62, {}, {}, false},
      {"computed stream from 2^62-1 receive", k2p62 - 1, {}, {}, {}, true},
      {"send window is not limited", {}, {}, ~uint64_t{0}, {}, true},
      {"idle at the limit", {}, {}, {}, 4611686018427387u, true},
      {"idle one over", {}, {}, {}, 4611686018427388u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicConfig q;
    q.receive_window = c.receive;
    q.stream_receive_window = c.stream;
    q.send_window = c.send;
    // Leaving idle untouched keeps the QuicConfig default; assigning an empty optional would
    // select the 30-second case tested below.
    if (c.idle) q.idle_timeout_seconds = c.idle;
    auto t = build_transport_config(q, 1400);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error().message(), "value too large for varint encoding");
    }
  }
  // Huge bandwidth: the computed windows saturate and then fail the limit.
  QuicConfig q;
  q.bandwidth_down_mbps = ~uint32_t{0};
  q.expected_rtt_ms = ~uint32_t{0};
  EXPECT_FALSE(build_transport_config(q, 1400));
}

TEST(QuicTransportConfigTest, IdleZeroOrUnsetMeansThirtySecondsSilently) {
  // Zero and absent are both treated as unset and give 30 seconds. Neither writes the Max Idle
  // Timeout line that the 3600-second default produces.
  for (std::optional<uint64_t> idle : {std::optional<uint64_t>(0), std::optional<uint64_t>()}) {
    vorn_test::LogCapture cap("info");
    QuicConfig c;
    c.idle_timeout_seconds = idle;
    EXPECT_EQ(build_ok(c).idle_timeout, seconds(30));
    EXPECT_FALSE(cap.contains("Max Idle Timeout"));
  }
}

TEST(QuicTransportConfigTest, MtuBounds) {
  QuicConfig c;
  c.max_mtu = 65535;
  c.enable_gso = false;
  // A 576-byte path MTU is below the 1200 floor, so the initial MTU is raised to 1200. The
  // discovery ceiling comes out 8 below max_mtu: 65535 - 8 = 65527.
  const auto t = build_ok(c, 576);
  EXPECT_EQ(t.initial_mtu, 1200);
  EXPECT_EQ(t.pmtud_upper_bound, 65527);
  EXPECT_FALSE(t.enable_gso);
}

class TlsIdentityTest : public ::testing::Test {
 protected:
  // libsodium is initialised once before any test in the suite; a negative return means it could
  // not start.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  // Generates a self-signed certificate for vorn.test with the chosen key type and PEM key
  // encoding. On failure it fails the test and returns an empty pair.
  static CertificateAndKey make(CertKeyType type = CertKeyType::EcdsaP256,
                                KeyEncoding enc = KeyEncoding::Pkcs8) {
    auto ck = generate_self_signed_certificate("vorn.test", type, enc);
    EXPECT_TRUE(ck) << (ck ? "" : ck.error().message());
    return ck ? *ck : CertificateAndKey{};
  }
};

TEST_F(TlsIdentityTest, AcceptsEachKeyFormat) {
  struct Case {
    const char* name;
    CertKeyType type;
    KeyEncoding enc;
    const char* label;
  };
  const Case cases[] = {
      {"EC PKCS#8", CertKeyType::EcdsaP256, KeyEncoding::Pkcs8, "PRIVATE KEY"},
      {"EC SEC1", CertKeyType::EcdsaP256, KeyEncoding::Traditional, "EC PRIVATE KEY"},
      {"RSA PKCS#1", CertKeyType::Rsa2048, KeyEncoding::Traditional, "RSA PRIVATE KEY"},
      {"RSA PKCS#8", CertKeyType::Rsa2048, KeyEncoding::Pkcs8, "PRIVATE KEY"},
      {"Ed25519 PKCS#8", CertKeyType::Ed25519, KeyEncoding::Pkcs8, "PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ck = make(c.type, c.enc);
    // The PEM label confirms the key really is in the requested encoding before it is loaded.
    EXPECT_NE(ck.key_pem.find(std::string("-----BEGIN ") + c.label + "-----"), std::string::npos);
    auto id = load_cert_and_key(ck.cert_pem, ck.key_pem);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ((*id)->chain().size(), 1u);
  }
}

TEST_F(TlsIdentityTest, ChainKeepsOrderAndSkipsOtherBlocks) {
  const auto leaf = make();
  const auto other = make();
  // The chain text starts with free text and holds a private key block between the certificates.
  // The loader must skip both and keep the certificates in order.
  const std::string chain = "leaf follows\n" + leaf.cert_pem + other.key_pem + other.cert_pem;
  // The key comes after an unrelated certificate block.
  const std::string key = other.cert_pem + leaf.key_pem + other.key_pem;
  // Loading succeeds only if the leaf key is the one taken from the key text, since a key for
  // another certificate is rejected in the next test.
  auto id = load_cert_and_key(chain, key);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ((*id)->chain().size(), 2u);
  EXPECT_EQ((*id)->chain()[0], (*parse_pem(leaf.cert_pem))[0].der);
  EXPECT_EQ((*id)->chain()[1], (*parse_pem(other.cert_pem))[0].der);
}

TEST_F(TlsIdentityTest, Rejections) {
  const auto a = make();
  const auto b = make();
  std::string bad_base64 = a.key_pem;
  // An asterisk is not a base64 character, so the key body no longer decodes.
  bad_base64[bad_base64.find('\n') + 5] = '*';
  // Cutting before the END marker leaves a certificate block that is never closed.
  const std::string unterminated = a.cert_pem.substr(0, a.cert_pem.find("-----END"));
  struct Case {
    const char* name;
    std::string cert, key, message;
  };
  // A well-formed key for a different certificate passes parsing but is refused by the TLS layer,
  // which gives it a separate message.
  const Case cases[] = {
      {"key PEM holds only a certificate", a.cert_pem, a.cert_pem, "No private key found"},
      {"no key at all", a.cert_pem, "", "No private key found"},
      {"key of another certificate", a.cert_pem, b.key_pem,
       "The TLS layer rejected the QUIC certificate and key"},
      {"bad base64 in the key", a.cert_pem, bad_base64, "Invalid QUIC private key"},
      {"unterminated certificate", unterminated, a.key_pem, "Invalid QUIC certificate"},
      {"no certificate", "", a.key_pem, "No certificate found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = load_cert_and_key(c.cert, c.key);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.message);
  }
  // The TLS-layer refusal keeps the underlying reason as its cause, and that text says the
  // certificate and key do not match.
  auto mismatch = load_cert_and_key(a.cert_pem, b.key_pem);
  ASSERT_NE(mismatch.error().cause(), nullptr);
  EXPECT_NE(mismatch.error().cause()->message().find("do not match"), std::string::npos);
}

TEST_F(TlsIdentityTest, ServerConfigCombinesIdentityAndTransport) {
  const auto ck = make();
  QuicConfig c;
  c.algorithm = "cubic";
  auto cfg = build_quic_server_config(c, ck.cert_pem, ck.key_pem, 1400);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_NE(cfg->identity, nullptr);
  EXPECT_EQ(cfg->transport.congestion, CongestionControl::Cubic);
  EXPECT_EQ(cfg->limits.max_incoming, 65536u);
  // A failure to build the identity, here a certificate passed as the key, fails the whole server
  // config.
  EXPECT_FALSE(build_quic_server_config(c, ck.cert_pem, ck.cert_pem, 1400));
}

}  // namespace
}  // namespace vorn_common

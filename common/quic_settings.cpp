/*
 * Turns a QUIC configuration and PEM text into what a QUIC endpoint needs. load_cert_and_key
 * parses the certificate and key PEM, re-encodes the chosen blocks and hands them to GnuTLS,
 * wiping key material it held on the way. build_transport_config sizes the flow-control windows
 * from bandwidth and expected RTT, picks congestion control, and bounds the idle timeout and MTU
 * values. build_quic_server_config runs both and returns the first error. Window sizing goes bdp
 * then window, saturating rather than wrapping at each step.
 */
#include "common/quic_settings.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include "common/log.hpp"
#include "common/pem.hpp"

namespace vorn_common {
namespace {

constexpr log::Target kLog("vorn_common::quic_settings");

constexpr uint64_t kWindowFloor = 1048576;
constexpr uint64_t kStreamWindowFloor = 262144;
// Idle timeouts are sent in milliseconds, so seconds are capped here to keep secs * 1000 within a
// varint.
constexpr uint64_t kMaxIdleSeconds = kMaxVarint / 1000;
constexpr uint16_t kMinMtu = 1200;
constexpr uint16_t kMaxUdpPayload = 65527;
constexpr uint64_t kCubicInitialWindow = 12000;

// Holds PEM text with key material and zeroes its bytes when it leaves scope, on every return path
// of load_cert_and_key.
struct WipedString {
  std::string s;
  ~WipedString() { sodium_memzero(s.data(), s.size()); }
};

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Bandwidth-delay product in bytes for `mbps` over `rtt_ms`.
uint64_t bdp(uint64_t mbps, uint64_t rtt_ms) {
  // One megabit per second is 125000 bytes per second, scaled by the RTT in seconds; e.g. 100 Mbps
  // at 40 ms gives 100 * 125000 * 40 / 1000 = 500000 bytes. Done in double so the product cannot
  // wrap; zero bandwidth or RTT gives 0.
  const double bytes = static_cast<double>(mbps) * 125000.0 * static_cast<double>(rtt_ms) / 1000.0;
  if (!(bytes > 0)) return 0;
  // Values of 2^64 and above cannot be cast to uint64_t, so they saturate.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

// 2.5 BDPs, but never below 1 MiB.
uint64_t window(uint64_t mbps, uint64_t rtt_ms) {
  // floor(5x / 2) = 2x + floor(x / 2), without overflowing on the way.
  const uint64_t x = bdp(mbps, rtt_ms);
  uint64_t w = 0;
  if (__builtin_add_overflow(saturating_mul(x, 2), x / 2, &w)) {
    w = std::numeric_limits<uint64_t>::max();
  }
  // E.g. BDP 500000 gives 1000000 + 250000 = 1250000, above the floor; BDP 100000 gives 250000 and
  // is raised to 1048576.
  return std::max(w, kWindowFloor);
}

Error varint_error() { return Error("value too large for varint encoding"); }

}  // namespace

TlsIdentity::TlsIdentity(std::vector<Bytes> chain, gnutls_certificate_credentials_st* credentials)
    : chain_(std::move(chain)), credentials_(credentials) {}

TlsIdentity::~TlsIdentity() { gnutls_certificate_free_credentials(credentials_); }

Result<std::shared_ptr<const TlsIdentity>> load_cert_and_key(std::string_view cert_pem,
                                                             std::string_view key_pem) {
  auto cert_blocks = parse_pem(cert_pem);
  if (!cert_blocks) return fail(std::move(cert_blocks).error().context("Invalid QUIC certificate"));
  std::vector<Bytes> chain;
  // PEM of only the CERTIFICATE blocks, in input order, because GnuTLS is given PEM; blocks with
  // other labels are ignored.
  WipedString chain_pem;
  for (auto& b : *cert_blocks) {
    if (b.label != "CERTIFICATE") continue;
    chain_pem.s += encode_pem(b.label, b.der);
    chain.push_back(std::move(b.der));
  }
  if (chain.empty()) return fail("No certificate found");

  auto key_blocks = parse_pem(key_pem);
  if (!key_blocks) return fail(std::move(key_blocks).error().context("Invalid QUIC private key"));
  WipedString key_text;
  for (const auto& b : *key_blocks) {
    // Only the first block with one of these labels is used.
    if (b.label == "PRIVATE KEY" || b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY") {
      key_text.s = encode_pem(b.label, b.der);
      break;
    }
  }
  // Wipes the decoded DER of every key block, used or not, before any return below.
  for (auto& b : *key_blocks) sodium_memzero(b.der.data(), b.der.size());
  if (key_text.s.empty()) return fail("No private key found");

  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) {
    return fail(fmt::format("TLS credentials: {}", gnutls_strerror(rv)));
  }
  gnutls_datum_t cert_datum{reinterpret_cast<unsigned char*>(chain_pem.s.data()),
                            static_cast<unsigned>(chain_pem.s.size())};
  gnutls_datum_t key_datum{reinterpret_cast<unsigned char*>(key_text.s.data()),
                           static_cast<unsigned>(key_text.s.size())};
  // GnuTLS loads both from memory and rejects a key that does not match. cred is freed on failure
  // here; on success it goes to TlsIdentity, whose destructor frees it.
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &cert_datum, &key_datum,
                                                    GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return fail(
        Error("The TLS layer rejected the QUIC certificate and key", Error(gnutls_strerror(rv))));
  }
  return std::make_shared<const TlsIdentity>(std::move(chain), cred);
}

Result<QuicTransportConfig> build_transport_config(const QuicConfig& config, uint16_t mtu) {
  QuicTransportConfig t;
  const uint64_t rtt = config.expected_rtt_ms;
  // Configured windows win; otherwise the receive window sizes from the downlink bandwidth and the
  // send window from the uplink.
  t.receive_window = config.receive_window.value_or(window(config.bandwidth_down_mbps, rtt));
  t.send_window = config.send_window.value_or(window(config.bandwidth_up_mbps, rtt));
  // A quarter of the connection window, but at least 262144; e.g. 1250000 / 4 = 312500.
  t.stream_receive_window =
      config.stream_receive_window.value_or(std::max(t.receive_window / 4, kStreamWindowFloor));

  // Matched case-insensitively; any other name, including an empty one, selects CUBIC.
  std::string algorithm = config.algorithm;
  std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (algorithm == "bbr") {
    kLog.info("QUIC Transport using BBR Congestion Control.");
    t.congestion = CongestionControl::Bbr;
    // From the bandwidth even when send_window is configured.
    t.initial_window = saturating_mul(window(config.bandwidth_up_mbps, rtt), 2);
    kLog.info("BBR configured with initial window of {} bytes.", t.initial_window);
  } else {
    kLog.info("QUIC Transport using CUBIC Congestion Control.");
    t.congestion = CongestionControl::Cubic;
    t.initial_window = kCubicInitialWindow;
  }
  kLog.info("QUIC Transport Windows: Recv (Conn/Stream) = {} / {} bytes. Send = {} bytes. RTT = {}",
            t.receive_window, t.stream_receive_window, t.send_window, config.expected_rtt_ms);

  // Only the two receive windows, which are advertised to the peer, are checked against the varint
  // limit.
  if (t.receive_window > kMaxVarint || t.stream_receive_window > kMaxVarint) {
    return fail(varint_error());
  }

  // An unset or zero timeout means 30 seconds. A set one is checked against kMaxIdleSeconds first,
  // so multiplying by 1000 cannot overflow.
  if (config.idle_timeout_seconds && *config.idle_timeout_seconds != 0) {
    const uint64_t secs = *config.idle_timeout_seconds;
    if (secs > kMaxIdleSeconds) return fail(varint_error());
    kLog.info("QUIC Transport: Max Idle Timeout set to {} seconds.", secs);
    t.idle_timeout = std::chrono::milliseconds(secs * 1000);
  } else {
    t.idle_timeout = std::chrono::seconds(30);
  }

  t.initial_rtt = std::chrono::milliseconds(std::max<uint64_t>(rtt, 1));
  // The tunnel MTU is raised to at least 1200 for the first packets; PMTU discovery may reach the
  // configured maximum, capped at kMaxUdpPayload.
  t.initial_mtu = std::max(mtu, kMinMtu);
  t.min_mtu = kMinMtu;
  t.pmtud_upper_bound = std::min(config.max_mtu, kMaxUdpPayload);
  t.enable_gso = config.enable_gso;
  return t;
}

Result<QuicServerConfig> build_quic_server_config(const QuicConfig& config,
                                                  std::string_view cert_pem,
                                                  std::string_view key_pem, uint16_t mtu) {
  // Identity comes first, so a bad certificate is reported before a configuration error; limits
  // keep their defaults.
  auto identity = load_cert_and_key(cert_pem, key_pem);
  if (!identity) return fail(std::move(identity).error());
  auto transport = build_transport_config(config, mtu);
  if (!transport) return fail(std::move(transport).error());
  QuicServerConfig out;
  out.identity = std::move(*identity);
  out.transport = *transport;
  return out;
}

}  // namespace vorn_common

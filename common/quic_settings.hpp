// QUIC endpoint settings: the TLS identity, the transport parameters derived
// from the configured bandwidth and delay, and the server's limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/config.hpp"
#include "common/packet.hpp"
#include "common/result.hpp"

struct gnutls_certificate_credentials_st;

namespace vorn_common {

enum class CongestionControl { Bbr, Cubic };

// Largest value a QUIC variable-length integer holds.
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// TLS 1.3 only; suites AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305 and groups
// X25519, P-256, P-384, in that order, with the server's order deciding.
inline constexpr const char* kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// Per-connection transport settings. The defaults suit a client that has no
// configuration of its own; a server derives them with build_transport_config.
struct QuicTransportConfig {
  uint64_t receive_window = 1048576;        // connection flow-control credit we grant
  uint64_t stream_receive_window = 262144;  // per-stream credit we grant
  uint64_t send_window = 1048576;           // un-acknowledged bytes we hold per connection
  std::chrono::milliseconds initial_rtt{60};
  std::chrono::milliseconds idle_timeout{30000};
  uint16_t initial_mtu = 1200;
  uint16_t min_mtu = 1200;
  uint16_t pmtud_upper_bound = 1500;
  std::chrono::seconds pmtud_interval{600};
  std::chrono::seconds pmtud_black_hole_cooldown{60};
  uint16_t pmtud_min_change = 20;
  bool enable_gso = true;
  CongestionControl congestion = CongestionControl::Cubic;
  uint64_t initial_window = 12000;
  uint64_t max_concurrent_bidi_streams = 100;
  uint64_t max_concurrent_uni_streams = 100;
  std::optional<std::chrono::milliseconds> keep_alive;  // none: we send no keep-alive
  uint64_t crypto_buffer = 16384;
  uint64_t datagram_receive_buffer = 1250000;
  uint64_t datagram_send_buffer = 1048576;
  uint32_t packet_reorder_threshold = 3;
  double time_reorder_threshold = 9.0 / 8.0;
  uint32_t persistent_congestion_threshold = 3;
  std::chrono::seconds handshake_timeout{10};
};

struct QuicServerLimits {
  std::chrono::seconds retry_token_lifetime{15};
  std::chrono::seconds token_lifetime{1209600};
  std::size_t max_incoming = 65536;                   // connections still in their handshake
  std::size_t max_incoming_buffer = 10485760;         // queued bytes per such connection
  std::size_t max_total_incoming_buffer = 104857600;  // over all of them
  bool allow_migration = true;
};

// A certificate chain and its private key, as accepted by the TLS layer.
class TlsIdentity {
 public:
  TlsIdentity(std::vector<Bytes> chain, gnutls_certificate_credentials_st* credentials);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // DER, end-entity certificate first.
  const std::vector<Bytes>& chain() const { return chain_; }
  gnutls_certificate_credentials_st* credentials() const { return credentials_; }

 private:
  std::vector<Bytes> chain_;
  gnutls_certificate_credentials_st* credentials_;
};

struct QuicServerConfig {
  std::shared_ptr<const TlsIdentity> identity;
  QuicTransportConfig transport;
  QuicServerLimits limits;
};

// `cert_pem` and `key_pem` are PEM text. Every CERTIFICATE block forms the
// chain in order; the key is the first PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA
// PRIVATE KEY") or SEC1 ("EC PRIVATE KEY") block. Fails on malformed PEM, on
// "No private key found", and when the TLS layer rejects the key (unsupported,
// or not the certificate's).
Result<std::shared_ptr<const TlsIdentity>> load_cert_and_key(std::string_view cert_pem,
                                                             std::string_view key_pem);

// Derives windows, congestion control, idle timeout and MTU values from the
// configuration and the tunnel MTU, logging the choices at INFO.
Result<QuicTransportConfig> build_transport_config(const QuicConfig& config, uint16_t mtu);

Result<QuicServerConfig> build_quic_server_config(const QuicConfig& config,
                                                  std::string_view cert_pem,
                                                  std::string_view key_pem, uint16_t mtu);

}  // namespace vorn_common

/*
 * Generates a fresh private key with GnuTLS, builds a self-signed X.509 certificate around it and
 * returns both as PEM text. Each GnuTLS object is held by a unique_ptr whose deleter deinitializes
 * it, so every early return frees them. The certificate fields are set in one chain in which the
 * first negative return code skips the remaining calls and is reported once. The key PEM is zeroed
 * with libsodium in the GnuTLS buffer it came from and again when its CertificateAndKey is
 * destroyed.
 */
#include "common/tls_cert.hpp"

#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

namespace vorn_common {
namespace {

// Ten 365-day years, without leap days: 315,360,000 seconds.
constexpr std::time_t kValidity = std::time_t{10} * 365 * 24 * 3600;

struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};

// Copies a GnuTLS-allocated datum into a string and releases the buffer with gnutls_free. For
// secrets the buffer is zeroed first, so key bytes do not remain in freed memory.
std::string take_datum(gnutls_datum_t& d, bool secret) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  if (secret) sodium_memzero(d.data, d.size);
  gnutls_free(d.data);
  return s;
}

Error gnutls_error(std::string_view what, int rv) {
  return Error(fmt::format("Certificate generation failed: {}: {}", what, gnutls_strerror(rv)));
}

}  // namespace

CertificateAndKey::CertificateAndKey(std::string cert, std::string key)
    : cert_pem(std::move(cert)), key_pem(std::move(key)) {}

CertificateAndKey::~CertificateAndKey() { sodium_memzero(key_pem.data(), key_pem.size()); }

Result<CertificateAndKey> generate_self_signed_certificate(std::string_view common_name,
                                                           CertKeyType type, KeyEncoding encoding) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw_key); rv < 0) return fail(gnutls_error("key", rv));
  std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter> key(raw_key);

  // EcdsaP256 is used when no branch below matches; the branches replace the algorithm and size
  // for the other two types.
  gnutls_pk_algorithm_t algo = GNUTLS_PK_ECDSA;
  unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  if (type == CertKeyType::Ed25519) {
    algo = GNUTLS_PK_EDDSA_ED25519;
    bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519);
  } else if (type == CertKeyType::Rsa2048) {
    algo = GNUTLS_PK_RSA;
    bits = 2048;
  }
  if (int rv = gnutls_x509_privkey_generate2(key.get(), algo, bits, 0, nullptr, 0); rv < 0) {
    return fail(gnutls_error("key", rv));
  }

  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw_crt); rv < 0) return fail(gnutls_error("certificate", rv));
  std::unique_ptr<gnutls_x509_crt_int, CrtDeleter> crt(raw_crt);

  unsigned char serial[16];
  randombytes_buf(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive INTEGER
  const std::string cn(common_name);
  const std::time_t now = std::time(nullptr);
  int rv = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                       static_cast<unsigned>(cn.size()));
  }
  if (rv >= 0) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, cn.data(),
                                              static_cast<unsigned>(cn.size()), GNUTLS_FSAN_SET);
  }
  // Backdating by an hour lets a peer whose clock is slightly behind still accept the certificate.
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt.get(), now - 3600);
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt.get(), now + kValidity);
  // CA flag 0 marks an end-entity certificate; -1 leaves the path length constraint unset.
  if (rv >= 0) rv = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1);
  if (rv >= 0) {
    // Only RSA keys also get key encipherment; ECDSA and Ed25519 keys can only sign.
    const unsigned usage = type == CertKeyType::Rsa2048
                               ? GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT
                               : GNUTLS_KEY_DIGITAL_SIGNATURE;
    rv = gnutls_x509_crt_set_key_usage(crt.get(), usage);
  }
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt.get(), key.get());
  // Ed25519 fixes its own hash and refuses any other choice.
  const auto digest = type == CertKeyType::Ed25519 ? GNUTLS_DIG_SHA512 : GNUTLS_DIG_SHA256;
  // The certificate is signed with its own key and names itself as issuer, which makes it
  // self-signed.
  if (rv >= 0) rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), digest, 0);
  if (rv < 0) return fail(gnutls_error("certificate", rv));

  gnutls_datum_t cert_out{};
  if (rv = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &cert_out); rv < 0) {
    return fail(gnutls_error("certificate export", rv));
  }
  std::string cert_pem = take_datum(cert_out, false);

  gnutls_datum_t key_out{};
  // Ed25519 has no traditional encoding, so it goes to unencrypted PKCS#8 even when Traditional is
  // requested.
  if (encoding == KeyEncoding::Traditional && type != CertKeyType::Ed25519) {
    rv = gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &key_out);
  } else {
    rv = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr,
                                           GNUTLS_PKCS_PLAIN, &key_out);
  }
  if (rv < 0) return fail(gnutls_error("key export", rv));
  return CertificateAndKey(std::move(cert_pem), take_datum(key_out, true));
}

}  // namespace vorn_common

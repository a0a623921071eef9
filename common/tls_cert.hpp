// Self-signed certificates for the QUIC endpoint. Clients pin the exact
// certificate, so no CA is involved.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn_common {

enum class CertKeyType { EcdsaP256, Ed25519, Rsa2048 };

enum class KeyEncoding {
  Pkcs8,        // "PRIVATE KEY"
  Traditional,  // "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC1); Ed25519 has none
};

struct CertificateAndKey {
  std::string cert_pem;
  std::string key_pem;  // wiped when this goes away
  CertificateAndKey() = default;
  CertificateAndKey(std::string cert, std::string key);
  CertificateAndKey(const CertificateAndKey&) = default;
  CertificateAndKey(CertificateAndKey&&) = default;
  CertificateAndKey& operator=(const CertificateAndKey&) = default;
  CertificateAndKey& operator=(CertificateAndKey&&) = default;
  ~CertificateAndKey();
};

// A fresh key and a certificate for `common_name` (also its DNS name), valid
// from an hour ago for 10 years.
Result<CertificateAndKey> generate_self_signed_certificate(
    std::string_view common_name, CertKeyType type = CertKeyType::EcdsaP256,
    KeyEncoding encoding = KeyEncoding::Pkcs8);

}  // namespace vorn_common

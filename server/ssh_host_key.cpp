#include "server/ssh_host_key.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <libssh/libssh.h>
#include <sodium.h>

#include "common/keys.hpp"

namespace vorn_server {

using vorn_common::Bytes;
using vorn_common::fail;
using vorn_common::Result;

void SshKeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

// DER of PKCS#8 Ed25519, up to the 32-byte seed: version 0 (RFC 8410), and
// version 1 which appends the public key.
constexpr std::array<uint8_t, 16> kPkcs8V0Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<uint8_t, 16> kPkcs8V1Prefix = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<uint8_t, 3> kPkcs8V1PublicTag = {0x81, 0x21, 0x00};

// Wipes whatever secret a buffer held when it goes away.
template <class Buffer>
struct Wiped {
  Buffer buf;
  ~Wiped() {
    if (!buf.empty()) sodium_memzero(buf.data(), buf.size());
  }
};

void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_string(Bytes& out, const uint8_t* data, std::size_t n) {
  put_u32(out, static_cast<uint32_t>(n));
  out.insert(out.end(), data, data + n);
}

void put_string(Bytes& out, std::string_view s) {
  put_string(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool starts_with(const Bytes& der, const std::array<uint8_t, 16>& prefix) {
  return der.size() >= prefix.size() && std::memcmp(der.data(), prefix.data(), prefix.size()) == 0;
}

// The seed of a PKCS#8 Ed25519 key, or nullopt when `der` is something else.
std::optional<std::array<uint8_t, 32>> pkcs8_ed25519_seed(const Bytes& der) {
  const std::size_t seed_at = kPkcs8V0Prefix.size();
  bool v0 = der.size() == seed_at + 32 && starts_with(der, kPkcs8V0Prefix);
  bool v1 = der.size() == seed_at + 32 + kPkcs8V1PublicTag.size() + 32 &&
            starts_with(der, kPkcs8V1Prefix) &&
            std::memcmp(der.data() + seed_at + 32, kPkcs8V1PublicTag.data(),
                        kPkcs8V1PublicTag.size()) == 0;
  if (!v0 && !v1) return std::nullopt;
  std::array<uint8_t, 32> seed{};
  std::memcpy(seed.data(), der.data() + seed_at, seed.size());
  return seed;
}

std::optional<std::string> pem_body(std::string_view pem) {
  auto begin = pem.find(kPemBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kPemBegin.size();
  auto end = pem.find(kPemEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : pem.substr(begin, end - begin)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
  }
  return body;
}

}  // namespace

std::optional<std::string> pkcs8_ed25519_to_openssh(std::string_view pem) {
  auto body = pem_body(pem);
  if (!body) return std::nullopt;
  Wiped<std::string> b64{std::move(*body)};
  auto der = vorn_common::base64_decode(b64.buf);
  if (!der) return std::nullopt;
  Wiped<Bytes> der_w{std::move(*der)};
  auto seed = pkcs8_ed25519_seed(der_w.buf);
  if (!seed) return std::nullopt;
  auto key = vorn_common::SigningKey::from_seed(*seed);
  sodium_memzero(seed->data(), seed->size());
  const auto& pk = key.public_key();

  // openssh-key-v1, unencrypted: magic, cipher "none", kdf "none", empty kdf
  // options, one key, its public blob, then the private section padded to
  // the cipher block size of 8.
  Bytes pub;
  put_string(pub, "ssh-ed25519");
  put_string(pub, pk.data(), pk.size());

  Wiped<Bytes> priv;
  // The two check words only detect a wrong passphrase; any equal pair will do.
  uint32_t check =
      (uint32_t{pk[0]} << 24) | (uint32_t{pk[1]} << 16) | (uint32_t{pk[2]} << 8) | pk[3];
  put_u32(priv.buf, check);
  put_u32(priv.buf, check);
  put_string(priv.buf, "ssh-ed25519");
  put_string(priv.buf, pk.data(), pk.size());
  put_string(priv.buf, key.expanded().data(), key.expanded().size());
  put_string(priv.buf, "");
  for (uint8_t pad = 1; priv.buf.size() % 8 != 0; ++pad) priv.buf.push_back(pad);

  Wiped<Bytes> blob;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  blob.buf.insert(blob.buf.end(), kMagic.begin(), kMagic.end());
  put_string(blob.buf, "none");
  put_string(blob.buf, "none");
  put_string(blob.buf, "");
  put_u32(blob.buf, 1);
  put_string(blob.buf, pub.data(), pub.size());
  put_string(blob.buf, priv.buf.data(), priv.buf.size());

  Wiped<std::string> encoded{vorn_common::base64_encode(blob.buf)};
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < encoded.buf.size(); i += 70) {
    out.append(encoded.buf, i, 70);
    out.push_back('\n');
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

Result<SshKeyPtr> decode_ssh_host_key(std::string_view text) {
  Wiped<std::string> input{std::string(text)};
  bool pkcs8 = input.buf.find(kPemBegin) != std::string::npos;
  if (pkcs8) {
    if (auto converted = pkcs8_ed25519_to_openssh(input.buf)) {
      sodium_memzero(input.buf.data(), input.buf.size());
      input.buf = std::move(*converted);
      pkcs8 = false;
    }
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(input.buf.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return fail("not an unencrypted OpenSSH or PEM private key");
  }
  SshKeyPtr owned(key);
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_ED25519:
      // A PKCS#8 layout the conversion does not know would import and then
      // fail every key exchange.
      if (pkcs8) return fail("unsupported PKCS#8 Ed25519 key layout");
      break;
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
      break;
    default:
      return fail(std::string("unsupported host key type ") +
                  ssh_key_type_to_char(ssh_key_type(key)));
  }
  return owned;
}

Result<SshKeyPtr> load_ssh_host_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(vorn_common::Error("could not read SSH host key file " + path,
                                   vorn_common::Error(std::strerror(errno))));
  }
  Wiped<std::string> text{std::string(std::istreambuf_iterator<char>(in), {})};
  if (in.bad()) return fail("could not read SSH host key file " + path);
  auto key = decode_ssh_host_key(text.buf);
  if (!key) {
    return fail(vorn_common::Error("could not load SSH host key " + path, std::move(key).error()));
  }
  return key;
}

}  // namespace vorn_server

// Loading the SSH host key: OpenSSH or PEM (PKCS#1, SEC1, PKCS#8) private
// keys of type Ed25519, RSA or ECDSA, never encrypted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

struct ssh_key_struct;

namespace vorn_server {

struct SshKeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyDeleter>;

// Decodes a private key given as the text of a key file.
vorn_common::Result<SshKeyPtr> decode_ssh_host_key(std::string_view text);

// Reads and decodes the key file at `path`.
vorn_common::Result<SshKeyPtr> load_ssh_host_key(const std::string& path);

// libssh imports a PKCS#8 Ed25519 key but then fails every key exchange with
// it, so such a key is re-encoded in the OpenSSH format first. Returns nullopt
// when `pem` is not a PKCS#8 Ed25519 key. The result holds the secret key.
std::optional<std::string> pkcs8_ed25519_to_openssh(std::string_view pem);

}  // namespace vorn_server

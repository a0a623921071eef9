// vorn-keygen: the keys, certificate and configuration files a deployment
// needs.
//
//   vorn-keygen init DIR --server-address HOST [--clients N] ...
//       server.toml (signing key, QUIC certificate and key, allowed clients),
//       ssh_host_ed25519_key, and client-1.toml ... client-N.toml
//   vorn-keygen client-key      a new client identity and its fingerprint
//   vorn-keygen show KEY        public key and fingerprint of a base64 secret
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <CLI/CLI.hpp>

#include "common/crypto_utils.hpp"
#include "common/keys.hpp"
#include "common/tls_cert.hpp"
#include "server/ssh_host_key.hpp"

namespace {

using vorn_common::SigningKey;

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string secret_base64(const SigningKey& key) { return vorn_common::base64_encode(key.seed()); }
std::string public_base64(const SigningKey& key) {
  return vorn_common::base64_encode(key.public_key());
}
std::string fingerprint(const SigningKey& key) {
  return vorn_common::generate_key_fingerprint(key.public_key());
}

// Writes `text` to `path` readable by the owner only (it holds secrets).
bool write_private(const std::filesystem::path& path, const std::string& text, bool force) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (force ? 0 : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "Error: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  ::fchmod(fd, 0600);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      std::fprintf(stderr, "Error: cannot write %s\n", path.c_str());
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

// An Ed25519 SSH host key in the OpenSSH format, from PKCS#8 DER built here.
std::optional<std::string> ssh_host_key(const SigningKey& key) {
  static constexpr uint8_t kPrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  vorn_common::Bytes der(std::begin(kPrefix), std::end(kPrefix));
  der.insert(der.end(), key.seed().begin(), key.seed().end());
  std::string pem = "-----BEGIN PRIVATE KEY-----\n" + vorn_common::base64_encode(der) +
                    "\n-----END PRIVATE KEY-----\n";
  sodium_memzero(der.data(), der.size());
  auto out = vorn_server::pkcs8_ed25519_to_openssh(pem);
  sodium_memzero(pem.data(), pem.size());
  return out;
}

struct InitOptions {
  std::string dir;
  std::string server_address;
  int clients = 1;
  uint16_t udp_port = 8443;
  uint16_t ssh_port = 822;
  std::string bind_host = "0.0.0.0";
  std::string if_name = "vorn-server";
  std::string client_tun_prefix = "vorn-c";
  bool force = false;
};

int init(const InitOptions& o) {
  namespace fs = std::filesystem;
  fs::path dir(o.dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "Error: cannot create %s: %s\n", o.dir.c_str(), ec.message().c_str());
    return 1;
  }
  auto server_key = SigningKey::generate();
  auto cert = vorn_common::generate_self_signed_certificate("vorn-server");
  if (!cert) {
    std::fprintf(stderr, "Error: %s\n", cert.error().message().c_str());
    return 1;
  }
  auto host_key = ssh_host_key(SigningKey::generate());
  if (!host_key) {
    std::fprintf(stderr, "Error: cannot encode the SSH host key\n");
    return 1;
  }
  const fs::path host_key_path = fs::absolute(dir / "ssh_host_ed25519_key");

  std::vector<SigningKey> clients;
  for (int i = 0; i < o.clients; ++i) clients.push_back(SigningKey::generate());

  std::string allowed;
  for (const auto& c : clients) allowed += "  " + toml_string(fingerprint(c)) + ",\n";

  std::string server_toml = fmt::format(
      "# vorn-server configuration made by vorn-keygen.\n"
      "# Server public key (clients pin it): {pub}\n\n"
      "[network]\nnet = \"10.0.0.0\"\nmask = \"255.255.255.0\"\ngateway = \"10.0.0.1\"\n"
      "self_ip = \"10.0.0.2\"\nif_name = {ifname}\nmtu = 1400\n\n"
      "[server]\nquic_bind_to = \"{bind}:{udp}\"\nssh_bind_to = \"{bind}:{ssh}\"\n"
      "ssh_host_key = {hostkey}\n\n"
      "[quic_transport]\nalgorithm = \"bbr\"\nexpected_rtt_ms = 60\n"
      "bandwidth_down_mbps = 200\nbandwidth_up_mbps = 100\nmax_mtu = 1500\n\n"
      "[crypto]\nquic_cert = {cert}\nquic_key = {key}\nserver_signing_key = {sign}\n\n"
      "[authentication]\nallowed_clients = [\n{allowed}]\nauth_servers = []\n"
      "auth_server_token = \"\"\n\n"
      "[stealth]\nmin_jitter_ns = 0\nmax_jitter_ns = 0\npadding_step = 0\n",
      fmt::arg("pub", public_base64(server_key)), fmt::arg("ifname", toml_string(o.if_name)),
      fmt::arg("bind", o.bind_host), fmt::arg("udp", o.udp_port), fmt::arg("ssh", o.ssh_port),
      fmt::arg("hostkey", toml_string(host_key_path.string())),
      fmt::arg("cert", toml_string(cert->cert_pem)), fmt::arg("key", toml_string(cert->key_pem)),
      fmt::arg("sign", toml_string(secret_base64(server_key))), fmt::arg("allowed", allowed));

  bool ok = write_private(dir / "server.toml", server_toml, o.force) &&
            write_private(host_key_path, *host_key, o.force);
  sodium_memzero(server_toml.data(), server_toml.size());
  for (int i = 0; ok && i < o.clients; ++i) {
    std::string client_toml = fmt::format(
        "# vorn-client configuration made by vorn-keygen.\n"
        "# Fingerprint of this client (listed in the server's allowed_clients): {fp}\n\n"
        "server = \"{addr}:{udp}\"\nssh_server = \"{addr}:{ssh}\"\n"
        "server_public_key = {pub}\nclient_key = {key}\ntun_name = {tun}\n"
        "transport = \"auto\"\n",
        fmt::arg("fp", fingerprint(clients[static_cast<std::size_t>(i)])),
        fmt::arg("addr", o.server_address), fmt::arg("udp", o.udp_port),
        fmt::arg("ssh", o.ssh_port), fmt::arg("pub", toml_string(public_base64(server_key))),
        fmt::arg("key", toml_string(secret_base64(clients[static_cast<std::size_t>(i)]))),
        fmt::arg("tun", toml_string(o.client_tun_prefix + std::to_string(i + 1))));
    ok = write_private(dir / fmt::format("client-{}.toml", i + 1), client_toml, o.force);
    sodium_memzero(client_toml.data(), client_toml.size());
  }
  if (!ok) return 1;
  std::printf("server public key: %s\n", public_base64(server_key).c_str());
  for (int i = 0; i < o.clients; ++i) {
    std::printf("client-%d fingerprint: %s\n", i + 1,
                fingerprint(clients[static_cast<std::size_t>(i)]).c_str());
  }
  std::printf("wrote %s\n", fs::absolute(dir).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("Error: libsodium could not be initialised\n", stderr);
    return 1;
  }
  CLI::App app{"vorn key and configuration generator", "vorn-keygen"};
  app.require_subcommand(1);

  InitOptions init_opts;
  auto* init_cmd = app.add_subcommand("init",
                                      "Write a server configuration, SSH host key and "
                                      "client configurations into a folder");
  init_cmd->add_option("dir", init_opts.dir, "Output folder")->required();
  init_cmd
      ->add_option("--server-address", init_opts.server_address,
                   "Address clients use to reach the server")
      ->required();
  init_cmd->add_option("--clients", init_opts.clients, "Number of client configurations")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  init_cmd->add_option("--udp-port", init_opts.udp_port)->capture_default_str();
  init_cmd->add_option("--ssh-port", init_opts.ssh_port)->capture_default_str();
  init_cmd->add_option("--bind", init_opts.bind_host, "Address the server binds")
      ->capture_default_str();
  init_cmd->add_option("--if-name", init_opts.if_name, "Server TUN device name")
      ->capture_default_str();
  init_cmd->add_option("--client-tun-prefix", init_opts.client_tun_prefix)->capture_default_str();
  init_cmd->add_flag("--force", init_opts.force, "Overwrite existing files");

  auto* client_cmd = app.add_subcommand("client-key", "Print a new client key and fingerprint");
  std::string show_key;
  auto* show_cmd = app.add_subcommand("show", "Public key and fingerprint of a secret key");
  show_cmd->add_option("key", show_key, "Base64 of a 32-byte Ed25519 secret")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (init_cmd->parsed()) return init(init_opts);
  if (client_cmd->parsed()) {
    auto key = SigningKey::generate();
    std::printf("client_key = \"%s\"\nfingerprint = \"%s\"\n", secret_base64(key).c_str(),
                fingerprint(key).c_str());
    return 0;
  }
  if (show_cmd->parsed()) {
    auto key = SigningKey::from_base64(show_key);
    if (!key) {
      std::fprintf(stderr, "Error: %s\n", key.error().message().c_str());
      return 1;
    }
    std::printf("public_key = \"%s\"\nfingerprint = \"%s\"\n", public_base64(*key).c_str(),
                fingerprint(*key).c_str());
    return 0;
  }
  return 2;
}

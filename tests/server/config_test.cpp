/*
 * Tests parse_config, which turns TOML text into the server configuration, and read_config_file,
 * which loads that text from disk. An absent section takes all its defaults. Within network,
 * quic_transport and stealth, an absent key also takes its default, while crypto needs quic_key
 * and authentication needs allowed_clients. Unknown keys and tables are ignored. A section may
 * also be written as an array whose elements fill its fields in order. Failures come back as
 * errors whose messages name the field, the value and the expected type.
 */
#include "server/config.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vorn_server {
namespace {

// Empty text leaves every section absent, so each field takes its default, and the three window
// sizes stay unset rather than holding a number.
TEST(ConfigTest, EmptyTextTakesEveryDefault) {
  auto cfg = parse_config("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->network.mask, "255.255.255.0");
  EXPECT_EQ(cfg->network.net, "10.0.0.0");
  EXPECT_EQ(cfg->network.gateway, "10.0.0.1");
  EXPECT_EQ(cfg->network.self_ip, "10.0.0.2");
  EXPECT_EQ(cfg->network.if_name, "vorn-server");
  EXPECT_EQ(cfg->network.mtu, 1400);
  EXPECT_EQ(cfg->server.quic_bind_to, "0.0.0.0:8443");
  EXPECT_EQ(cfg->server.ssh_bind_to, "0.0.0.0:822");
  EXPECT_EQ(cfg->server.ssh_host_key, "/etc/ssh/ssh_host_rsa_key");
  EXPECT_EQ(cfg->quic_transport.algorithm, "bbr");
  EXPECT_EQ(cfg->quic_transport.expected_rtt_ms, 60u);
  EXPECT_EQ(cfg->quic_transport.bandwidth_down_mbps, 200u);
  EXPECT_EQ(cfg->quic_transport.bandwidth_up_mbps, 100u);
  EXPECT_FALSE(cfg->quic_transport.stream_receive_window);
  EXPECT_FALSE(cfg->quic_transport.receive_window);
  EXPECT_FALSE(cfg->quic_transport.send_window);
  EXPECT_EQ(cfg->quic_transport.max_mtu, 1500);
  EXPECT_TRUE(cfg->quic_transport.enable_gso);
  EXPECT_EQ(cfg->quic_transport.idle_timeout_seconds, 3600u);
  EXPECT_EQ(cfg->crypto.quic_cert, "QUIC_CERT_PLACEHOLDER");
  EXPECT_EQ(cfg->crypto.quic_key, "QUIC_KEY_PLACEHOLDER");
  EXPECT_EQ(cfg->crypto.server_signing_key, "SERVER_SIGNING_KEY_PLACEHOLDER");
  EXPECT_TRUE(cfg->authentication.allowed_clients.empty());
  EXPECT_TRUE(cfg->authentication.auth_servers.empty());
  EXPECT_EQ(cfg->authentication.auth_server_token, "");
  EXPECT_EQ(cfg->stealth.min_jitter_ns, 0u);
  EXPECT_EQ(cfg->stealth.max_jitter_ns, 0u);
  EXPECT_EQ(cfg->stealth.padding_step, 0);
}

// Unknown keys at the top level, inside a section and in a nested table are all ignored, while the
// keys that are given override the defaults.
TEST(ConfigTest, PresentSectionsFillAbsentKeysFromDefaults) {
  auto cfg = parse_config(R"(
unknown_top = 1
[network]
if_name = "tun7"
extra = "ignored"
[quic_transport]
algorithm = "cubic"
receive_window = 4611686018427387904
enable_gso = false
[authentication]
allowed_clients = ["Zmh6rfhivXdsj8GLjp+OIA=="]
[stealth]
max_jitter_ns = 5000000
padding_step = 64
[stealth.nested]
x = 1
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->network.if_name, "tun7");
  EXPECT_EQ(cfg->network.mask, "255.255.255.0");
  EXPECT_EQ(cfg->network.mtu, 1400);
  EXPECT_EQ(cfg->quic_transport.algorithm, "cubic");
  // 4611686018427387904 is 2^62, which fits in the u64 window field.
  EXPECT_EQ(cfg->quic_transport.receive_window, 4611686018427387904u);
  EXPECT_EQ(cfg->quic_transport.idle_timeout_seconds, 3600u);
  EXPECT_FALSE(cfg->quic_transport.enable_gso);
  EXPECT_EQ(cfg->authentication.allowed_clients.size(), 1u);
  EXPECT_TRUE(cfg->authentication.auth_servers.empty());
  EXPECT_EQ(cfg->authentication.auth_server_token, "");
  EXPECT_EQ(cfg->stealth.max_jitter_ns, 5000000u);
  EXPECT_EQ(cfg->stealth.padding_step, 64);
  EXPECT_EQ(cfg->crypto.quic_cert, "QUIC_CERT_PLACEHOLDER");
}

// Array elements fill fields in declaration order. Network's two elements set mask and then net,
// and gateway keeps its default. Stealth's [1, 2] sets min_jitter_ns and max_jitter_ns and leaves
// padding_step at 0. A short array is accepted only if it covers every required field.
TEST(ConfigTest, ArrayFormOfSections) {
  auto cfg = parse_config(R"(
network = ["255.255.0.0", "172.16.0.0"]
crypto = ["CERT", "KEY", "SIGN"]
authentication = [["a=="]]
stealth = [1, 2]
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->network.mask, "255.255.0.0");
  EXPECT_EQ(cfg->network.net, "172.16.0.0");
  EXPECT_EQ(cfg->network.gateway, "10.0.0.1");
  EXPECT_EQ(cfg->crypto.quic_cert, "CERT");
  EXPECT_EQ(cfg->crypto.server_signing_key, "SIGN");
  EXPECT_EQ(cfg->authentication.allowed_clients, std::vector<std::string>{"a=="});
  EXPECT_EQ(cfg->stealth.min_jitter_ns, 1u);
  EXPECT_EQ(cfg->stealth.max_jitter_ns, 2u);
  EXPECT_EQ(cfg->stealth.padding_step, 0);
}

// One bad input together with a fragment that its error message must contain.
struct ErrorCase {
  const char* name;
  const char* toml;
  const char* message;  // expected to appear in the error text
};

TEST(ConfigTest, ErrorsNameTheProblem) {
  // Ranges follow each field's width: mtu and padding_step are u16 (0 to 65535), expected_rtt_ms
  // is u32, and the windows are u64. 18446744073709551615 lies beyond the signed 64-bit range of
  // TOML integers, so it fails while parsing, with a line number, rather than as a range error.
  const ErrorCase cases[] = {
      {.name = "missing quic_key",
       .toml = "[crypto]\nquic_cert = \"x\"\n",
       .message = "missing field `quic_key`"},
      {.name = "missing allowed_clients",
       .toml = "[authentication]\nauth_servers = []\n",
       .message = "missing field `allowed_clients`"},
      {.name = "mtu too large",
       .toml = "[network]\nmtu = 70000\n",
       .message = "invalid value: integer `70000`, expected u16"},
      {.name = "negative padding",
       .toml = "[stealth]\npadding_step = -1\n",
       .message = "invalid value: integer `-1`, expected u16"},
      {.name = "negative window",
       .toml = "[quic_transport]\nsend_window = -5\n",
       .message = "invalid value: integer `-5`, expected u64"},
      {.name = "rtt above u32",
       .toml = "[quic_transport]\nexpected_rtt_ms = 4294967296\n",
       .message = "invalid value: integer `4294967296`, expected u32"},
      {.name = "mtu as string",
       .toml = "[network]\nmtu = \"1400\"\n",
       .message = "invalid type: string \"1400\", expected u16"},
      {.name = "gso as string",
       .toml = "[quic_transport]\nenable_gso = \"yes\"\n",
       .message = "invalid type: string \"yes\", expected a boolean"},
      {.name = "mask as integer",
       .toml = "[network]\nmask = 5\n",
       .message = "invalid type: integer `5`, expected a string"},
      {.name = "list as string",
       .toml = "[authentication]\nallowed_clients = \"a\"\n",
       .message = "invalid type: string \"a\", expected a sequence"},
      {.name = "list element",
       .toml = "[authentication]\nallowed_clients = [1]\n",
       .message = "invalid type: integer `1`, expected a string"},
      {.name = "section as scalar",
       .toml = "network = true\n",
       .message = "invalid type: boolean `true`, expected struct NetworkConfig"},
      {.name = "float",
       .toml = "[network]\nmtu = 1.5\n",
       .message = "invalid type: floating point `1.5`, expected u16"},
      {.name = "short crypto array",
       .toml = "crypto = [\"a\", \"b\"]\n",
       .message = "invalid length 2, expected struct CryptoConfig with 3 elements"},
      {.name = "empty authentication array",
       .toml = "authentication = []\n",
       .message = "invalid length 0, expected struct AuthenticationConfig with 3 elements"},
      {.name = "syntax", .toml = "[network\nmtu = 1\n", .message = "line 1"},
      {.name = "integer beyond 64 bits",
       .toml = "[quic_transport]\nsend_window = 18446744073709551615\n",
       .message = "TOML parse error at line 2"},
  };
  // Each case must fail, and the error text must contain its fragment somewhere; the whole message
  // is printed when it does not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = parse_config(c.toml);
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().message().find(c.message), std::string::npos) << cfg.error().message();
  }
}

// read_config_file accepts a valid UTF-8 file but rejects the same file containing an invalid
// byte, a directory and a path that does not exist.
TEST(ConfigTest, ReadRejectsDirectoriesMissingFilesAndNonUtf8) {
  // The directory name includes the process id, so concurrent runs of this test do not share
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("vorn-cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto good = dir / "good.toml";
  auto bad = dir / "latin1.toml";
  // The good file holds a two-byte UTF-8 sequence; the bad one replaces it with a lone byte above
  // 0x7f, which is not valid UTF-8.
  std::ofstream(good) << "[network]\nif_name = \"caf\xc3\xa9\"\n";
  std::ofstream(bad) << "[network]\nif_name = \"caf\xe9\"\n";
  EXPECT_TRUE(read_config_file(good.string()));
  EXPECT_FALSE(read_config_file(bad.string()));
  EXPECT_FALSE(read_config_file(dir.string()));
  EXPECT_FALSE(read_config_file((dir / "absent.toml").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn_server

/*
 * Reads the client's TOML configuration into a ClientConfig, taking keys from a [client] table
 * when one exists and from the top level otherwise. load_client_config reads the whole file,
 * rejects bytes that are not UTF-8 and hands the text to parse_client_config. That function checks
 * each key with one of two helpers: one for strings, which may be required, and one for unsigned
 * integers bounded by the target field's type. Keys that are absent and optional keep the defaults
 * from ClientConfig, and the first bad key ends parsing with its message.
 */
#include "client/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "common/text.hpp"

namespace vorn_client {

using vorn_common::fail;

Result<Transport> parse_transport(std::string_view text) {
  if (text == "udp") return Transport::Udp;
  if (text == "ssh") return Transport::Ssh;
  if (text == "auto") return Transport::Auto;
  return fail(fmt::format("unknown transport \"{}\" (expected udp, ssh or auto)", text));
}

Result<ClientConfig> parse_client_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description()));
  }
  const toml::node* section = root.get("client");
  // With no `client` key the root table itself is read. When `client` exists but is not a table, t
  // is null and parsing fails.
  const toml::table* t = section ? section->as_table() : &root;
  if (!t) return fail("[client] must be a table");

  ClientConfig c;
  auto string_key = [&](const char* key, std::string& out, bool required) -> vorn_common::Status {
    const toml::node* n = t->get(key);
    // A missing optional string leaves `out` untouched, so defaults such as tun_name "vorn0"
    // survive.
    if (!n) return required ? fail(fmt::format("missing field `{}`", key)) : vorn_common::Status{};
    if (!n->is_string()) return fail(fmt::format("`{}` must be a string", key));
    out = n->as_string()->get();
    return {};
  };
  auto int_key = [&](const char* key, auto& out) -> vorn_common::Status {
    const toml::node* n = t->get(key);
    if (!n) return {};
    using U = std::remove_reference_t<decltype(out)>;
    // The bound comes from the destination type. padding_step is uint16_t, so 70000 is refused
    // with "between 0 and 65535", while handshake_timeout_ms accepts up to 4294967295. The
    // negative check runs first, so the cast to uint64_t never wraps.
    if (!n->is_integer() || n->as_integer()->get() < 0 ||
        static_cast<uint64_t>(n->as_integer()->get()) > std::numeric_limits<U>::max()) {
      return fail(fmt::format("`{}` must be an integer between 0 and {}", key,
                              std::numeric_limits<U>::max()));
    }
    out = static_cast<U>(n->as_integer()->get());
    return {};
  };
  VORN_TRY(string_key("server", c.server, true));
  VORN_TRY(string_key("ssh_server", c.ssh_server, false));
  VORN_TRY(string_key("server_public_key", c.server_public_key, true));
  VORN_TRY(string_key("client_key", c.client_key, true));
  VORN_TRY(string_key("tun_name", c.tun_name, false));
  // Seeding "auto" before the lookup means an absent key still passes through parse_transport and
  // yields Transport::Auto.
  std::string transport = "auto";
  VORN_TRY(string_key("transport", transport, false));
  auto tr = parse_transport(transport);
  if (!tr) return fail(std::move(tr).error());
  c.transport = *tr;
  VORN_TRY(int_key("handshake_timeout_ms", c.handshake_timeout_ms));
  VORN_TRY(int_key("padding_step", c.padding_step));
  return c;
}

Result<ClientConfig> load_client_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!vorn_common::is_valid_utf8(text)) return fail(fmt::format("{} is not UTF-8", path));
  return parse_client_config(text);
}

}  // namespace vorn_client

/*
 * Turns TOML text into a Config and reads the file that holds it. parse_config parses the text
 * with toml++ and hands each of the six known top-level sections to load_section. load_section
 * wraps the section in a Section and runs that section's loader, and the first failure ends the
 * parse. A Section accepts either a table, looked up by key, or an array, read by field position,
 * so each loader passes both a key name and an index for every field. Errors carry the TOML line
 * and column when the node has a source position, and keys or sections not named here are ignored.
 */
#include "server/config.hpp"

#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/text.hpp"

namespace vorn_server {
namespace {

using vorn_common::Error;
using vorn_common::fail;
using vorn_common::Status;

// Renders a string for error messages inside double quotes, backslash-escaping quotes,
// backslashes, newline, tab and carriage return; the text a"b comes out as "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// How a found value is named in type errors.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + quoted(n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    // Any node type not listed above falls here and is named datetime.
    default:
      return "datetime";
  }
}

Error at(const toml::source_region& where, std::string message) {
  // A line of 0 means the region carries no position, so the message goes out without the location
  // prefix.
  if (where.begin.line == 0) return Error(std::move(message));
  return Error(fmt::format("TOML parse error at line {}, column {}: {}", where.begin.line,
                           where.begin.column, message));
}

Error invalid_type(const toml::node& n, std::string_view expected) {
  return at(n.source(), fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

// One section, written either as a table (keys by name) or as an array
// (values in field order).
class Section {
 public:
  Section(const toml::node* node, std::string_view struct_name, std::size_t fields)
      : node_(node), struct_name_(struct_name), fields_(fields) {}

  // Must pass before any other lookup, since find assumes the node is a table or an array. An
  // array may be shorter than the field count, so missing trailing fields keep their defaults, but
  // not longer: seven values for NetworkConfig's six fields fail with "invalid length 7, expected
  // struct NetworkConfig with 6 elements".
  Status check_shape() const {
    if (node_->is_table() || node_->is_array()) {
      if (auto* arr = node_->as_array(); arr && arr->size() > fields_) {
        return fail(at(node_->source(), length_error(arr->size())));
      }
      return {};
    }
    return fail(invalid_type(*node_, fmt::format("struct {}", struct_name_)));
  }

  // Fails with the array-length error unless at least `n` values are given.
  Status require_values(std::size_t n) const {
    // Only the array form is checked; a table with keys missing passes here and relies on the
    // loaders' required flags instead.
    auto* arr = node_->as_array();
    if (arr && arr->size() < n) return fail(at(node_->source(), length_error(arr->size())));
    return {};
  }

  // The value of `key` (field number `index`), or nullptr when absent.
  const toml::node* find(const char* key, std::size_t index) const {
    // In table form the index is unused; in array form the key is unused, and an index past the
    // end counts as absent.
    if (auto* t = node_->as_table()) return t->get(key);
    auto* arr = node_->as_array();
    return index < arr->size() ? arr->get(index) : nullptr;
  }

  Status missing(const char* key) const {
    return fail(at(node_->source(), fmt::format("missing field `{}`", key)));
  }

  Status string(const char* key, std::size_t index, std::string& out, bool required = false) const {
    const toml::node* n = find(key, index);
    // An absent optional key leaves out untouched, so the record's default stays.
    if (!n) return required ? missing(key) : Status{};
    if (!n->is_string()) return fail(invalid_type(*n, "a string"));
    out = n->as_string()->get();
    return {};
  }

  template <class U>
  Status unsigned_int(const char* key, std::size_t index, U& out, const char* type_name) const {
    const toml::node* n = find(key, index);
    if (!n) return {};
    if (!n->is_integer()) return fail(invalid_type(*n, type_name));
    int64_t v = n->as_integer()->get();
    // The negative test runs first so the cast to uint64_t only sees non-negative values. For
    // example mtu = 70000 with U = uint16_t fails as "invalid value: integer `70000`, expected
    // u16", while for U = uint64_t every non-negative int64 fits.
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max()) {
      return fail(
          at(n->source(), fmt::format("invalid value: integer `{}`, expected {}", v, type_name)));
    }
    out = static_cast<U>(v);
    return {};
  }

  // Sets out only when the key is present and valid; an absent key leaves the optional as it was.
  Status optional_u64(const char* key, std::size_t index, std::optional<uint64_t>& out) const {
    if (!find(key, index)) return {};
    uint64_t v = 0;
    if (auto s = unsigned_int(key, index, v, "u64"); !s) return s;
    out = v;
    return {};
  }

  Status boolean(const char* key, std::size_t index, bool& out) const {
    const toml::node* n = find(key, index);
    if (!n) return {};
    if (!n->is_boolean()) return fail(invalid_type(*n, "a boolean"));
    out = n->as_boolean()->get();
    return {};
  }

  Status strings(const char* key, std::size_t index, std::vector<std::string>& out,
                 bool required = false) const {
    const toml::node* n = find(key, index);
    if (!n) return required ? missing(key) : Status{};
    auto* arr = n->as_array();
    if (!arr) return fail(invalid_type(*n, "a sequence"));
    // A present array replaces the whole list rather than appending to it. If a later item is not
    // a string, out keeps the items before it, but load_section then discards that record.
    out.clear();
    for (const auto& item : *arr) {
      if (!item.is_string()) return fail(invalid_type(item, "a string"));
      out.push_back(item.as_string()->get());
    }
    return {};
  }

 private:
  std::string length_error(std::size_t found) const {
    return fmt::format("invalid length {}, expected struct {} with {} elements", found,
                       struct_name_, fields_);
  }

  // Non-owning pointer into the parsed root table, which must outlive the Section; struct_name_
  // views the string literal each caller passes.
  const toml::node* node_;
  std::string_view struct_name_;
  std::size_t fields_;
};

// The indices are the array-form positions, so a network section written as an array lists mask,
// net, gateway, self_ip, if_name, mtu in that order.
Status load_network(const Section& s, NetworkConfig& c) {
  VORN_TRY(s.string("mask", 0, c.mask));
  VORN_TRY(s.string("net", 1, c.net));
  VORN_TRY(s.string("gateway", 2, c.gateway));
  VORN_TRY(s.string("self_ip", 3, c.self_ip));
  VORN_TRY(s.string("if_name", 4, c.if_name));
  return s.unsigned_int("mtu", 5, c.mtu, "u16");
}

Status load_server(const Section& s, ServerCoreConfig& c) {
  VORN_TRY(s.string("quic_bind_to", 0, c.quic_bind_to));
  VORN_TRY(s.string("ssh_bind_to", 1, c.ssh_bind_to));
  return s.string("ssh_host_key", 2, c.ssh_host_key);
}

Status load_quic(const Section& s, QuicConfig& c) {
  VORN_TRY(s.string("algorithm", 0, c.algorithm));
  VORN_TRY(s.unsigned_int("expected_rtt_ms", 1, c.expected_rtt_ms, "u32"));
  VORN_TRY(s.unsigned_int("bandwidth_down_mbps", 2, c.bandwidth_down_mbps, "u32"));
  VORN_TRY(s.unsigned_int("bandwidth_up_mbps", 3, c.bandwidth_up_mbps, "u32"));
  VORN_TRY(s.optional_u64("stream_receive_window", 4, c.stream_receive_window));
  VORN_TRY(s.optional_u64("receive_window", 5, c.receive_window));
  VORN_TRY(s.optional_u64("send_window", 6, c.send_window));
  VORN_TRY(s.unsigned_int("max_mtu", 7, c.max_mtu, "u16"));
  VORN_TRY(s.boolean("enable_gso", 8, c.enable_gso));
  return s.optional_u64("idle_timeout_seconds", 9, c.idle_timeout_seconds);
}

Status load_crypto(const Section& s, CryptoConfig& c) {
  // In array form, fewer than three values is a length error; in table form, each required string
  // reports its own missing field.
  VORN_TRY(s.require_values(3));
  VORN_TRY(s.string("quic_cert", 0, c.quic_cert, true));
  VORN_TRY(s.string("quic_key", 1, c.quic_key, true));
  return s.string("server_signing_key", 2, c.server_signing_key, true);
}

Status load_authentication(const Section& s, AuthenticationConfig& c) {
  // Only allowed_clients must be given, so an array needs at least one value and the other two
  // fields stay optional.
  VORN_TRY(s.require_values(1));
  VORN_TRY(s.strings("allowed_clients", 0, c.allowed_clients, true));
  VORN_TRY(s.strings("auth_servers", 1, c.auth_servers));
  return s.string("auth_server_token", 2, c.auth_server_token);
}

Status load_stealth(const Section& s, StealthConfig& c) {
  VORN_TRY(s.unsigned_int("min_jitter_ns", 0, c.min_jitter_ns, "u64"));
  VORN_TRY(s.unsigned_int("max_jitter_ns", 1, c.max_jitter_ns, "u64"));
  return s.unsigned_int("padding_step", 2, c.padding_step, "u16");
}

template <class Record, class Loader>
Status load_section(const toml::table& root, const char* name, const char* struct_name,
                    std::size_t fields, Record& out, Loader loader) {
  // An absent section leaves out at its default value.
  const toml::node* node = root.get(name);
  if (!node) return {};
  Section s(node, struct_name, fields);
  VORN_TRY(s.check_shape());
  Record r;  // keys absent from a present section take the record defaults
  // CryptoConfig starts from empty strings rather than its declared placeholders; since all three
  // keys are required, a present section only succeeds once each one is set.
  if constexpr (std::is_same_v<Record, CryptoConfig>) r = CryptoConfig{"", "", ""};
  VORN_TRY(loader(s, r));
  // Out is assigned only after every field has loaded, so a failing section never leaves a
  // half-filled record behind.
  out = std::move(r);
  return {};
}

}  // namespace

Result<Config> parse_config(std::string_view text, std::string_view source) {
  toml::table root;
  try {
    // toml::parse reports syntax errors by throwing toml::parse_error, which becomes an Error
    // carrying its line and column.
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    return fail(at(e.source(), std::string(e.description())));
  }
  Config cfg;
  // Sections load in this fixed order and the first failing one is the error returned; each count
  // here is the most values that section's array form may hold.
  VORN_TRY(load_section(root, "network", "NetworkConfig", 6, cfg.network, load_network));
  VORN_TRY(load_section(root, "server", "ServerCoreConfig", 3, cfg.server, load_server));
  VORN_TRY(load_section(root, "quic_transport", "QuicConfig", 10, cfg.quic_transport, load_quic));
  VORN_TRY(load_section(root, "crypto", "CryptoConfig", 3, cfg.crypto, load_crypto));
  VORN_TRY(load_section(root, "authentication", "AuthenticationConfig", 3, cfg.authentication,
                        load_authentication));
  VORN_TRY(load_section(root, "stealth", "StealthConfig", 3, cfg.stealth, load_stealth));
  return cfg;
}

Result<std::string> read_config_file(const std::string& path) {
  struct stat st {};
  // A directory is refused before any open attempt, with its own message.
  if (::stat(path.c_str(), &st) != 0) return fail("cannot stat " + path);
  if (S_ISDIR(st.st_mode)) return fail(path + " is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read failure; reaching end of file only sets eof and fail, which are expected
  // after reading everything.
  if (in.bad()) return fail("cannot read " + path);
  // The text must be valid UTF-8 before it reaches the TOML parser.
  if (!vorn_common::is_valid_utf8(text)) return fail(path + " is not UTF-8");
  return text;
}

}  // namespace vorn_server

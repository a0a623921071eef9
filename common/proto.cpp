/*
 * A hand-written protobuf codec for the handshake envelope Message and its six content messages.
 * Encoding first sizes everything with the body_len and content_len family, so Writer reserves
 * once and writes each length prefix without a second pass; those size functions must match
 * Writer::body field for field. Decoding walks a Cursor over the input. decode reads top-level
 * keys, the merge_field overloads dispatch by tag, merge_message bounds each nested message by its
 * length prefix, and skip_field consumes unknown fields. Errors come back as an optional
 * DecodeError, and each level adds a (message, field) pair through VORN_FIELD.
 */
#include "common/proto.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vorn_common::proto {
namespace {

// ---------------------------------------------------------------- encoding

enum class WireType : uint8_t {
  // Each value is the three low bits of a field key; decode_key rejects 6 and 7.
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// Gives the bytes a base-128 varint needs at 7 value bits per byte; e.g. 0 needs 1, 300 needs 2
// and 16384 needs 3.
constexpr std::size_t varint_len(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Every field of these messages has a number below 16, so each key is one byte.
constexpr std::size_t len_field(std::size_t n) { return n == 0 ? 0 : 1 + varint_len(n) + n; }
std::size_t len_field(const Bytes& b) { return len_field(b.size()); }
std::size_t len_field(const std::string& s) { return len_field(s.size()); }
// int32 is sign-extended to 64 bits on the wire: a negative value takes 10 bytes.
uint64_t int32_wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
// Zero is omitted; e.g. an mtu of 1400 costs one key byte plus a two-byte varint, so 3 bytes.
std::size_t int32_field(int32_t v) { return v == 0 ? 0 : 1 + varint_len(int32_wire(v)); }

std::size_t body_len(std::monostate) { return 0; }
std::size_t body_len(const DhClientExchange& m) {
  return len_field(m.public_key) + len_field(m.client_signed_dh_key) +
         len_field(m.client_public_key);
}
std::size_t body_len(const DhServerExchange& m) {
  return len_field(m.public_key) + len_field(m.server_signed_dh_key);
}
std::size_t body_len(const EncryptedAuthRequest& m) {
  return len_field(m.ciphertext) + len_field(m.nonce);
}
std::size_t body_len(const EncryptedAuthResponse& m) {
  return len_field(m.ciphertext) + len_field(m.nonce);
}
std::size_t body_len(const AuthRequest& m) { return len_field(m.client_id); }
std::size_t body_len(const AuthResponse& m) {
  return len_field(m.ip) + len_field(m.netmask) + len_field(m.gateway) + int32_field(m.mtu) +
         len_field(m.session_id) + len_field(m.nonce_prefix) + len_field(m.quic_cert);
}

// Appends the wire form to one buffer reserved to encoded_len, so an exact size estimate avoids
// any reallocation.
class Writer {
 public:
  explicit Writer(std::size_t capacity) { out_.reserve(capacity); }

  // Writes little-endian base-128: low seven bits first, with the continuation bit on every byte
  // but the last; e.g. 300 is written 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  // The key is the field number shifted left by three, ORed with the wire type; e.g. field 7
  // length-delimited is (7 << 3) | 2 = 58.
  void key(uint32_t field, WireType wt) { varint((field << 3) | static_cast<uint32_t>(wt)); }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  template <class Seq>
  void len_field(uint32_t field, const Seq& s) {
    // Empty strings and byte arrays write nothing, matching the zero size len_field gives them.
    if (s.empty()) return;
    key(field, WireType::LengthDelimited);
    varint(s.size());
    raw(s.data(), s.size());
  }
  void int32_field(uint32_t field, int32_t v) {
    if (v == 0) return;
    key(field, WireType::Varint);
    varint(int32_wire(v));
  }

  void body(std::monostate) {}
  void body(const DhClientExchange& m) {
    len_field(1, m.public_key);
    len_field(2, m.client_signed_dh_key);
    len_field(3, m.client_public_key);
  }
  void body(const DhServerExchange& m) {
    len_field(1, m.public_key);
    len_field(2, m.server_signed_dh_key);
  }
  void body(const EncryptedAuthRequest& m) {
    len_field(1, m.ciphertext);
    len_field(2, m.nonce);
  }
  void body(const EncryptedAuthResponse& m) {
    len_field(1, m.ciphertext);
    len_field(2, m.nonce);
  }
  void body(const AuthRequest& m) { len_field(1, m.client_id); }
  void body(const AuthResponse& m) {
    len_field(1, m.ip);
    len_field(2, m.netmask);
    len_field(3, m.gateway);
    int32_field(4, m.mtu);
    len_field(5, m.session_id);
    len_field(6, m.nonce_prefix);
    len_field(7, m.quic_cert);
  }

  // Moves the buffer out, so it is the last call on a Writer.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

std::size_t content_len(const Content& c) {
  // Index 0 is monostate and writes nothing. Any other alternative is always written, even with an
  // empty body, as one key byte, a length varint and the body.
  if (c.index() == 0) return 0;
  std::size_t body = std::visit([](const auto& m) { return body_len(m); }, c);
  return 1 + varint_len(body) + body;
}

// ---------------------------------------------------------------- decoding

const char* wire_name(WireType wt) {
  switch (wt) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

// nullopt: success.
using Fail = std::optional<DecodeError>;

Fail error(std::string description) { return DecodeError{std::move(description), {}}; }

// Only called with an engaged error; appending after the deeper levels keeps the stack innermost
// first.
Fail push(Fail e, std::string_view message, std::string_view field) {
  e->stack.emplace_back(message, field);
  return e;
}

// Reads from the whole input, not only from the enclosing message: a nested
// field that runs past its message's end is caught afterwards, by the message
// ("delimited length exceeded"), exactly as the reference codecs do it.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// Reads at most ten bytes; e.g. 0xAC 0x02 gives 0x2C | (2 << 7) = 300. Running out of input, or a
// continuation bit on the tenth byte, is an error.
Fail decode_varint(Cursor& c, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.p == c.end) return error("invalid varint");
    uint8_t b = *c.p++;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (i == 9 && b >= 0x02) return error("invalid varint");
      out = v;
      return std::nullopt;
    }
  }
  return error("invalid varint");
}

// Keys wider than 32 bits, wire types 6 and 7, and field number 0 are rejected; e.g. key 58 gives
// tag 7 with LengthDelimited.
Fail decode_key(Cursor& c, uint32_t& tag, WireType& wt) {
  uint64_t key = 0;
  if (auto e = decode_varint(c, key)) return e;
  if (key > 0xFFFFFFFFu) return error(fmt::format("invalid key value: {}", key));
  uint64_t w = key & 0x07;
  if (w > 5) return error(fmt::format("invalid wire type value: {}", w));
  wt = static_cast<WireType>(w);
  tag = static_cast<uint32_t>(key >> 3);
  if (tag == 0) return error("invalid tag value: 0");
  return std::nullopt;
}

Fail check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return std::nullopt;
  return error(
      fmt::format("invalid wire type: {} (expected {})", wire_name(actual), wire_name(expected)));
}

// `depth` counts down from kRecursionLimit; every message and group level
// entered takes one.
Fail skip_field(WireType wt, uint32_t tag, Cursor& c, int depth) {
  // The depth check runs before any wire type, so even a plain varint fails at depth 0.
  if (depth == 0) return error("recursion limit reached");
  uint64_t len = 0;
  switch (wt) {
    case WireType::Varint:
      return decode_varint(c, len);
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited:
      if (auto e = decode_varint(c, len)) return e;
      break;
    case WireType::StartGroup:
      // A group is skipped by consuming nested fields until an EndGroup whose tag matches the
      // opening one; nested groups recurse with one less depth.
      for (;;) {
        uint32_t inner_tag = 0;
        WireType inner_wt{};
        if (auto e = decode_key(c, inner_tag, inner_wt)) return e;
        if (inner_wt == WireType::EndGroup) {
          if (inner_tag != tag) return error("unexpected end group tag");
          break;
        }
        if (auto e = skip_field(inner_wt, inner_tag, c, depth - 1)) return e;
      }
      return std::nullopt;
    case WireType::EndGroup:
      return error("unexpected end group tag");
  }
  // Fixed-width and length-delimited payloads are checked against all remaining input before the
  // cursor moves.
  if (len > c.remaining()) return error("buffer underflow");
  c.p += len;
  return std::nullopt;
}

Fail read_delimited(WireType wt, Cursor& c, ByteView& out) {
  if (auto e = check_wire_type(WireType::LengthDelimited, wt)) return e;
  uint64_t len = 0;
  if (auto e = decode_varint(c, len)) return e;
  if (len > c.remaining()) return error("buffer underflow");
  // The view points into the input, so it is valid only while the bytes given to decode are.
  out = ByteView(c.p, static_cast<std::size_t>(len));
  c.p += len;
  return std::nullopt;
}

Fail merge_bytes(WireType wt, Bytes& value, Cursor& c) {
  ByteView v;
  if (auto e = read_delimited(wt, c, v)) return e;
  // Replaces any earlier value, so a repeated field keeps its last occurrence.
  value.assign(v.begin(), v.end());
  return std::nullopt;
}

Fail merge_string(WireType wt, std::string& value, Cursor& c) {
  ByteView v;
  if (auto e = read_delimited(wt, c, v)) return e;
  // Only string fields get the UTF-8 check; bytes fields are copied as they are.
  if (!is_valid_utf8(v)) return error("invalid string value: data is not UTF-8 encoded");
  value.assign(reinterpret_cast<const char*>(v.data()), v.size());
  return std::nullopt;
}

Fail merge_int32(WireType wt, int32_t& value, Cursor& c) {
  if (auto e = check_wire_type(WireType::Varint, wt)) return e;
  uint64_t v = 0;
  if (auto e = decode_varint(c, v)) return e;
  // Keeps the low 32 bits, so the ten-byte sign-extended form of -1 decodes back to -1.
  value = static_cast<int32_t>(static_cast<uint32_t>(v));
  return std::nullopt;
}

// On error it returns from the enclosing merge_field after recording the message and field that
// failed; on success control falls through to the next statement.
#define VORN_FIELD(call, msg, field) \
  if (auto e = (call)) return push(std::move(e), msg, field);

Fail merge_field(DhClientExchange& m, uint32_t tag, WireType wt, Cursor& c, int depth) {
  constexpr std::string_view kName = "DhClientExchange";
  switch (tag) {
    case 1:
      VORN_FIELD(merge_bytes(wt, m.public_key, c), kName, "public_key");
      return std::nullopt;
    case 2:
      VORN_FIELD(merge_bytes(wt, m.client_signed_dh_key, c), kName, "client_signed_dh_key");
      return std::nullopt;
    case 3:
      VORN_FIELD(merge_bytes(wt, m.client_public_key, c), kName, "client_public_key");
      return std::nullopt;
    default:
      return skip_field(wt, tag, c, depth);
  }
}

Fail merge_field(DhServerExchange& m, uint32_t tag, WireType wt, Cursor& c, int depth) {
  constexpr std::string_view kName = "DhServerExchange";
  switch (tag) {
    case 1:
      VORN_FIELD(merge_bytes(wt, m.public_key, c), kName, "public_key");
      return std::nullopt;
    case 2:
      VORN_FIELD(merge_bytes(wt, m.server_signed_dh_key, c), kName, "server_signed_dh_key");
      return std::nullopt;
    default:
      return skip_field(wt, tag, c, depth);
  }
}

// Both sealed messages use field numbers 1 and 2, so one template serves both, with the type name
// passed in for error stacks.
template <class Sealed>
Fail merge_sealed(Sealed& m, std::string_view name, uint32_t tag, WireType wt, Cursor& c,
                  int depth) {
  switch (tag) {
    case 1:
      VORN_FIELD(merge_bytes(wt, m.ciphertext, c), name, "ciphertext");
      return std::nullopt;
    case 2:
      VORN_FIELD(merge_bytes(wt, m.nonce, c), name, "nonce");
      return std::nullopt;
    default:
      return skip_field(wt, tag, c, depth);
  }
}

Fail merge_field(EncryptedAuthRequest& m, uint32_t tag, WireType wt, Cursor& c, int depth) {
  return merge_sealed(m, "EncryptedAuthRequest", tag, wt, c, depth);
}

Fail merge_field(EncryptedAuthResponse& m, uint32_t tag, WireType wt, Cursor& c, int depth) {
  return merge_sealed(m, "EncryptedAuthResponse", tag, wt, c, depth);
}

Fail merge_field(AuthRequest& m, uint32_t tag, WireType wt, Cursor& c, int depth) {
  if (tag == 1) {
    VORN_FIELD(merge_string(wt, m.client_id, c), "AuthRequest", "client_id");
    return std::nullopt;
  }
  return skip_field(wt, tag, c, depth);
}

Fail merge_field(AuthResponse& m, uint32_t tag, WireType wt, Cursor& c, int depth) {
  constexpr std::string_view kName = "AuthResponse";
  switch (tag) {
    case 1:
      VORN_FIELD(merge_string(wt, m.ip, c), kName, "ip");
      return std::nullopt;
    case 2:
      VORN_FIELD(merge_string(wt, m.netmask, c), kName, "netmask");
      return std::nullopt;
    case 3:
      VORN_FIELD(merge_string(wt, m.gateway, c), kName, "gateway");
      return std::nullopt;
    case 4:
      VORN_FIELD(merge_int32(wt, m.mtu, c), kName, "mtu");
      return std::nullopt;
    case 5:
      VORN_FIELD(merge_string(wt, m.session_id, c), kName, "session_id");
      return std::nullopt;
    case 6:
      VORN_FIELD(merge_bytes(wt, m.nonce_prefix, c), kName, "nonce_prefix");
      return std::nullopt;
    case 7:
      VORN_FIELD(merge_bytes(wt, m.quic_cert, c), kName, "quic_cert");
      return std::nullopt;
    default:
      return skip_field(wt, tag, c, depth);
  }
}

// A length-delimited sub-message merged into `m`.
template <class M>
Fail merge_message(WireType wt, M& m, Cursor& c, int depth) {
  // Wire type is checked before depth, and depth before the length is read.
  if (auto e = check_wire_type(WireType::LengthDelimited, wt)) return e;
  if (depth == 0) return error("recursion limit reached");
  uint64_t len = 0;
  if (auto e = decode_varint(c, len)) return e;
  if (len > c.remaining()) return error("buffer underflow");
  // limit is how many input bytes must remain once this message ends; e.g. 50 bytes left and a
  // length of 20 give 30, and fields are read until only 30 remain.
  const std::size_t limit = c.remaining() - static_cast<std::size_t>(len);
  while (c.remaining() > limit) {
    uint32_t tag = 0;
    WireType field_wt{};
    if (auto e = decode_key(c, tag, field_wt)) return e;
    if (auto e = merge_field(m, tag, field_wt, c, depth - 1)) return e;
  }
  // A field whose payload crossed the message end leaves fewer than limit bytes, and that is
  // caught here.
  if (c.remaining() != limit) return error("delimited length exceeded");
  return std::nullopt;
}

template <std::size_t I>
Fail merge_alternative(Content& content, WireType wt, Cursor& c, int depth) {
  // When the same alternative is already held, new fields merge into it and earlier fields that
  // are not repeated are kept.
  if (content.index() == I) return merge_message(wt, std::get<I>(content), c, depth);
  // A different alternative replaces the current one, but only once it decoded.
  std::variant_alternative_t<I, Content> fresh;
  if (auto e = merge_message(wt, fresh, c, depth)) return e;
  content.template emplace<I>(std::move(fresh));
  return std::nullopt;
}

// The variant index equals the field number. merge_field only passes tags 1 to 6, so default means
// tag 6, AuthResponse.
Fail merge_content(Content& content, uint32_t tag, WireType wt, Cursor& c, int depth) {
  switch (tag) {
    case 1:
      return merge_alternative<1>(content, wt, c, depth);
    case 2:
      return merge_alternative<2>(content, wt, c, depth);
    case 3:
      return merge_alternative<3>(content, wt, c, depth);
    case 4:
      return merge_alternative<4>(content, wt, c, depth);
    case 5:
      return merge_alternative<5>(content, wt, c, depth);
    default:
      return merge_alternative<6>(content, wt, c, depth);
  }
}

Fail merge_field(Message& m, uint32_t tag, WireType wt, Cursor& c, int depth) {
  // Tags 1 to 6 are content alternatives and tag 7 is padding; other tags are skipped at the
  // current depth.
  if (tag >= 1 && tag <= 6) {
    VORN_FIELD(merge_content(m.content, tag, wt, c, depth), "Message", "content");
    return std::nullopt;
  }
  if (tag == 7) {
    VORN_FIELD(merge_bytes(wt, m.padding, c), "Message", "padding");
    return std::nullopt;
  }
  return skip_field(wt, tag, c, depth);
}

#undef VORN_FIELD

}  // namespace

std::size_t encoded_len(const Message& msg) {
  // Content field plus padding field, in the same order encode writes them.
  return content_len(msg.content) + len_field(msg.padding);
}

Bytes encode(const Message& msg) {
  Writer w(encoded_len(msg));
  if (msg.content.index() != 0) {
    // The variant index doubles as the field number.
    w.key(static_cast<uint32_t>(msg.content.index()), WireType::LengthDelimited);
    // The length prefix comes from body_len, so body_len and Writer::body must agree for the
    // output to parse.
    w.varint(std::visit([](const auto& m) { return body_len(m); }, msg.content));
    std::visit([&w](const auto& m) { w.body(m); }, msg.content);
  }
  w.len_field(7, msg.padding);
  return w.take();
}

// Lists the stack innermost first, each level as "Message.field: ", then the description. An empty
// stack gives only the prefix and the description.
std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) {
    out.append(message);
    out.push_back('.');
    out.append(field);
    out.append(": ");
  }
  out.append(description);
  return out;
}

Result<Message, DecodeError> decode(ByteView bytes) {
  Message msg;
  Cursor c{bytes.data(), bytes.data() + bytes.size()};
  // The top level has no length prefix; keys are read until the input is used up, starting from
  // the full recursion depth.
  while (c.remaining() > 0) {
    uint32_t tag = 0;
    WireType wt{};
    // A key error skips merging, and any failure ends decoding, so a partial Message is never
    // returned.
    Fail e = decode_key(c, tag, wt);
    if (!e) e = merge_field(msg, tag, wt, c, kRecursionLimit);
    if (e) return Result<Message, DecodeError>::failure(std::move(*e));
  }
  return msg;
}

}  // namespace vorn_common::proto

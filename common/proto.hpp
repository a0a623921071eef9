// Protocol-buffers codec for the handshake messages of proto/vorn.proto.
//
// Encoding is byte-exact proto3: content first, padding last, fields in
// ascending number, default values omitted, the chosen content always written.
// Decoding follows the proto3 merge rules (any field order, unknown fields of
// every wire type skipped, last value wins, a repeated content alternative
// merges into the earlier one, a different one replaces it) and reports the
// first problem in the usual "failed to decode Protobuf message: " form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/packet.hpp"
#include "common/result.hpp"

namespace vorn_common::proto {

struct DhClientExchange {
  Bytes public_key;
  Bytes client_signed_dh_key;
  Bytes client_public_key;
  friend bool operator==(const DhClientExchange&, const DhClientExchange&) = default;
};

struct DhServerExchange {
  Bytes public_key;
  Bytes server_signed_dh_key;
  friend bool operator==(const DhServerExchange&, const DhServerExchange&) = default;
};

struct EncryptedAuthRequest {
  Bytes ciphertext;
  Bytes nonce;
  friend bool operator==(const EncryptedAuthRequest&, const EncryptedAuthRequest&) = default;
};

struct EncryptedAuthResponse {
  Bytes ciphertext;
  Bytes nonce;
  friend bool operator==(const EncryptedAuthResponse&, const EncryptedAuthResponse&) = default;
};

struct AuthRequest {
  std::string client_id;
  friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
};

struct AuthResponse {
  std::string ip, netmask, gateway;
  int32_t mtu = 0;
  std::string session_id;
  Bytes nonce_prefix;
  Bytes quic_cert;
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

// The variant index is the field number of the alternative (monostate: none).
using Content =
    std::variant<std::monostate, DhClientExchange, DhServerExchange, EncryptedAuthRequest,
                 EncryptedAuthResponse, AuthRequest, AuthResponse>;

struct Message {
  Content content;
  Bytes padding;
  friend bool operator==(const Message&, const Message&) = default;
};

Bytes encode(const Message& msg);
// Exactly encode(msg).size(), without encoding.
std::size_t encoded_len(const Message& msg);

struct DecodeError {
  std::string description;
  // (message, field) per nesting level, innermost first.
  std::vector<std::pair<std::string_view, std::string_view>> stack;

  // "failed to decode Protobuf message: AuthRequest.client_id: Message.content: <description>"
  std::string to_string() const;
};

// Envelopes nest up to this many levels (one less inside a content message).
inline constexpr int kRecursionLimit = 100;

Result<Message, DecodeError> decode(ByteView bytes);

}  // namespace vorn_common::proto

/*
 * Splits PEM text line by line into labelled blocks with base64-decoded DER bodies, and writes
 * single blocks back out. parse_pem runs a two-state loop. Outside a block it looks only for BEGIN
 * markers. Inside a block it gathers trimmed body lines until an END marker, which must carry the
 * same label. A scoped guard zeroes the gathered body on every return path.
 */
#include "common/pem.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "common/keys.hpp"

namespace vorn_common {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Strips leading spaces and tabs and trailing spaces, tabs and carriage returns, so CRLF text
// parses like LF text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The label of a "-----<prefix><label>-----" line, or nothing.
bool marker_label(std::string_view line, std::string_view prefix, std::string_view* label) {
  // The size check keeps the substr in range; a bare "-----BEGIN -----" passes and yields an empty
  // label.
  if (line.size() < prefix.size() + kDashes.size() || !line.starts_with(prefix) ||
      !line.ends_with(kDashes)) {
    return false;
  }
  *label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
  return true;
}

}  // namespace

Result<std::vector<PemBlock>> parse_pem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::string_view open_label;
  bool in_block = false;
  std::string body;
  // The body may be a private key.
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{body};
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = trim(text.substr(0, nl));
    // With no newline left, the last line is consumed whole and the loop ends after it.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view label;
    if (!in_block) {
      if (marker_label(line, kBegin, &label)) {
        open_label = label;
        in_block = true;
        // Zeroing before clear wipes the previous block's base64, which clear alone would leave in
        // the buffer's storage.
        sodium_memzero(body.data(), body.size());
        body.clear();
      }
      continue;
    }
    if (marker_label(line, kEnd, &label)) {
      if (label != open_label) {
        return fail(fmt::format("Malformed PEM: {} block ends with END {}", open_label, label));
      }
      auto der = base64_decode(body);
      if (!der) {
        return fail(Error(fmt::format("Malformed PEM: invalid base64 in {} block", open_label),
                          std::move(der).error()));
      }
      blocks.push_back({std::string(open_label), std::move(*der)});
      in_block = false;
      continue;
    }
    // A second BEGIN inside an open block is reported as the open block lacking its END line.
    if (line.starts_with(kBegin)) {
      return fail(fmt::format("Malformed PEM: {} block has no END line", open_label));
    }
    body.append(line);
  }
  if (in_block) return fail(fmt::format("Malformed PEM: {} block has no END line", open_label));
  return blocks;
}

std::string encode_pem(std::string_view label, ByteView der) {
  const std::string b64 = base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // Splits the base64 into 64-character lines; e.g. 100 characters give one line of 64 and one of
  // 36, because append clamps the last chunk.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

}  // namespace vorn_common

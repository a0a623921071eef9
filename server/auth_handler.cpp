/*
 * Serves the server side of the UDP handshake. Each datagram is opened with a cipher keyed from
 * the server's public signing key and handled in its own coroutine. A signed DH exchange from an
 * allowed client stores a session key for that address in temp_dh_map_. A later encrypted auth
 * request from the same address consumes that key, allocates an address and session parameters,
 * and pre-registers the client. Replies are padded, sealed the same way and sent without blocking,
 * and a timer reclaims pre-registrations whose connection is never bound. Copies of the handler
 * share all state through shared pointers.
 */
#include "server/auth_handler.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/crypto_utils.hpp"
#include "common/encryption.hpp"
#include "common/handshake_packet.hpp"
#include "common/log.hpp"
#include "common/net.hpp"
#include "common/padding_utils.hpp"
#include "common/text.hpp"
#include "server/utils.hpp"

namespace vorn_server {
namespace {

using vorn_common::fail;
using vorn_common::Packet;
using vorn_common::SocketAddr;
namespace proto = vorn_common::proto;

constexpr vorn_common::log::Target kLog("vorn_server::auth_handler");

// Room the surroundings take: nonce and tag of a handshake datagram, minus
// nothing for the padding field itself (its key and length are not counted).
constexpr std::size_t kOuterAllowance = 15;
// The allowance added to the encoded inner message before padding is computed, in the same role
// kOuterAllowance plays for the outer message.
constexpr std::size_t kInnerAllowance = 3;

// Fills msg.padding with random bytes, as many as calculate_padding_needed asks for given the
// encoded length plus `allowance` and `step`. It must run after every other field is set, because
// the length is measured before padding is added.
void pad(proto::Message& msg, std::size_t allowance, uint16_t step) {
  auto len = proto::encoded_len(msg);
  msg.padding = vorn_common::generate_random_padding(
      vorn_common::calculate_padding_needed(len + allowance, step));
}

// Writes every outgoing reply, escaped, to standard output and flushes, so each line appears at
// once.
void print_answer(const Packet& answer) {
  std::string line = "Will send " + vorn_common::escape_bytes(answer.span()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The signing key is moved into a shared const pointer, so the per-task copies of this handler
// share one key. The handshake cipher is derived from its public half.
ServerAuthHandler::ServerAuthHandler(std::shared_ptr<asio::ip::udp::socket> socket,
                                     std::shared_ptr<ClientRegistry> registry,
                                     std::shared_ptr<TempDhMap> temp_dh_map,
                                     std::shared_ptr<const AuthProvider> auth_provider,
                                     vorn_common::SigningKey server_signing_key,
                                     std::string quic_cert_pem, uint16_t padding_step)
    : socket_(std::move(socket)),
      registry_(std::move(registry)),
      temp_dh_map_(std::move(temp_dh_map)),
      auth_provider_(std::move(auth_provider)),
      server_signing_key_(
          std::make_shared<const vorn_common::SigningKey>(std::move(server_signing_key))),
      handshake_cipher_(vorn_common::create_handshake_cipher(server_signing_key_->public_key())),
      quic_cert_pem_(std::make_shared<const std::string>(std::move(quic_cert_pem))),
      padding_step_(padding_step) {}

// Runs until the receiver yields nothing. Each datagram gets a detached coroutine holding a copy
// of the handler. A std::exception escaping one task is logged there and affects no other.
asio::awaitable<void> ServerAuthHandler::run(vorn_common::Receiver<AuthDatagram> rx) const {
  kLog.info("Vorn Auth Handler task started.");
  auto ex = co_await asio::this_coro::executor;
  while (auto dgram = co_await rx.async_receive()) {
    // One task per datagram: a slow remote access check holds up only its own.
    auto task = [self = *this, d = std::move(*dgram)]() mutable -> asio::awaitable<void> {
      co_await self.serve_datagram(std::move(d));
    };
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        kLog.error("Error: {}", err.what());
      }
    });
  }
}

// A failure at any step is only logged at debug level and nothing is sent, so the peer gets no
// reply.
asio::awaitable<void> ServerAuthHandler::serve_datagram(AuthDatagram dgram) const {
  const auto& [bytes, peer] = dgram;
  auto answer = co_await process_handshake_packet(bytes, peer);
  if (!answer) {
    kLog.debug("[AUTH] Handshake dropped from {}: {}", vorn_common::to_string(peer),
               answer.error().message());
    co_return;
  }
  print_answer(answer->datagram);
  auto dest = peer;
  // Sends without blocking, straight on the socket's descriptor. If the send buffer is full, the
  // reply is lost and only logged; nothing here resends it.
  ssize_t n = ::sendto(socket_->native_handle(), answer->datagram.data(), answer->datagram.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT, dest.data(), dest.size());
  if (n < 0) {
    kLog.debug("Failed to send auth response to {}: {}", vorn_common::to_string(peer),
               std::strerror(errno));
  }
  // A successful auth request pre-registered a client, and a separate timer task releases it later
  // if no connection binds it.
  if (answer->registration) {
    auto ex = co_await asio::this_coro::executor;
    auto reclaim = [self = *this, info = answer->registration->info]() -> asio::awaitable<void> {
      co_await self.reclaim_if_unused(info);
    };
    asio::co_spawn(ex, std::move(reclaim), asio::detached);
  }
}

asio::awaitable<void> ServerAuthHandler::reclaim_if_unused(
    std::shared_ptr<ClientTransportInfo> info) const {
  // Waits unused_session_lifetime_ and then lets the registry decide. reclaim_if_unbound returning
  // true means the session was released.
  asio::steady_timer timer(co_await asio::this_coro::executor, unused_session_lifetime_);
  co_await timer.async_wait(asio::use_awaitable);
  if (registry_->reclaim_if_unbound(*info)) {
    kLog.info("[AUTH] Session of {} never brought up its connection; released.", info->assigned_ip);
  }
}

asio::awaitable<Result<ServerAuthHandler::Answer>> ServerAuthHandler::process_handshake_packet(
    Packet datagram, SocketAddr peer) const {
  // A datagram that fails the tag check or envelope decoding stops here, before any handler runs.
  auto msg = vorn_common::decode_obfuscated_packet(*handshake_cipher_, datagram.span());
  if (!msg) co_return fail(std::move(msg).error());

  // Only these two client messages are answered. DH replies carry no registration, and auth
  // replies carry the one just made.
  if (auto* dh = std::get_if<proto::DhClientExchange>(&msg->content)) {
    auto reply = co_await handle_dh_exchange(*dh, peer);
    if (!reply) co_return fail(std::move(reply).error());
    auto sealed = vorn_common::encode_obfuscated_packet(*handshake_cipher_, *reply);
    if (!sealed) co_return fail(std::move(sealed).error());
    co_return Answer{std::move(*sealed), std::nullopt};
  }
  if (auto* req = std::get_if<proto::EncryptedAuthRequest>(&msg->content)) {
    auto outcome = handle_encrypted_auth(*req, peer);
    if (!outcome) co_return fail(std::move(outcome).error());
    auto sealed = vorn_common::encode_obfuscated_packet(*handshake_cipher_, outcome->reply);
    if (!sealed) co_return fail(std::move(sealed).error());
    co_return Answer{std::move(*sealed), std::move(outcome->registration)};
  }
  co_return fail("Invalid msg");
}

asio::awaitable<Result<proto::Message>> ServerAuthHandler::handle_dh_exchange(
    const proto::DhClientExchange& msg, const SocketAddr& peer) const {
  // Checked before building the fixed-size span below, which must cover exactly 32 bytes.
  if (msg.client_public_key.size() != 32) co_return fail("Invalid key length");
  auto client_key =
      vorn_common::VerifyingKey::from_bytes(std::span<const uint8_t, 32>(msg.client_public_key));
  if (!client_key) co_return fail(std::move(client_key).error());
  auto fingerprint = vorn_common::generate_key_fingerprint(client_key->bytes());

  // The signature is checked before the access query so that an unsigned or
  // forged request can never make the server contact the remote servers.
  auto signed_ok =
      vorn_common::verify_signature(*client_key, msg.public_key, msg.client_signed_dh_key);
  if (!signed_ok) co_return fail(std::move(signed_ok).error());

  if (!co_await auth_provider_->is_client_allowed(fingerprint)) {
    co_return fail("Client " + fingerprint + " access denied");
  }
  kLog.info("[AUTH] Client {} authenticated via signature from {}", fingerprint,
            vorn_common::to_string(peer));

  // A fresh ephemeral secret is made for each exchange. The client's DH key length is checked here
  // because the span below needs exactly 32 bytes.
  auto secret = vorn_common::X25519Secret::generate();
  if (msg.public_key.size() != 32) co_return fail("Failed to convert client DH public key");
  auto shared = secret.diffie_hellman(std::span<const uint8_t, 32>(msg.public_key));
  auto session_key = vorn_common::derive_shared_key(shared.span());
  std::array<uint8_t, 32> key_copy;
  std::copy(session_key.span().begin(), session_key.span().end(), key_copy.begin());
  // The entry is keyed by the peer's address, so a newer exchange from the same address replaces
  // an unused older one. It stores the time it was made, and the local key copy is wiped right
  // after.
  temp_dh_map_->insert_or_assign(
      peer, TempDHInfo(fingerprint, std::chrono::steady_clock::now(), key_copy));
  sodium_memzero(key_copy.data(), key_copy.size());

  const auto& server_public = secret.public_key();
  proto::DhServerExchange out;
  out.public_key.assign(server_public.begin(), server_public.end());
  // Signing the server's DH public key lets the client check that it came from the holder of the
  // server's signing key.
  out.server_signed_dh_key = vorn_common::sign_data(*server_signing_key_, server_public);
  proto::Message reply;
  reply.content = std::move(out);
  pad(reply, kOuterAllowance, padding_step_);
  co_return reply;
}

Result<ServerAuthHandler::AuthOutcome> ServerAuthHandler::handle_encrypted_auth(
    const proto::EncryptedAuthRequest& msg, const SocketAddr& peer) const {
  // Consumed whatever happens next: every attempt needs a fresh key exchange.
  auto record = temp_dh_map_->remove(peer);
  if (!record) return fail("DH session expired or not found");

  // The stored shared key becomes this request's cipher, and the same cipher is handed to the
  // registered client's transport info.
  auto cipher = vorn_common::Cipher::make(record->shared_key);
  auto plain = cipher->decrypt(msg.nonce, msg.ciphertext);
  if (!plain) return fail(std::string(vorn_common::to_string(plain.error())));
  auto inner = proto::decode(plain->span());
  if (!inner) return fail(inner.error().to_string());
  auto* request = std::get_if<proto::AuthRequest>(&inner->content);
  if (!request) return fail("Invalid content");
  // Binds the request to the key that passed the signature check in the DH step, so a request
  // naming any other client is refused.
  if (request->client_id != record->client_fingerprint) return fail("Client ID mismatch");

  // The client gets an address, a nonce prefix unique in the registry and a session id. It is
  // pre-registered before the reply is built.
  auto ip = registry_->allocate_ip();
  if (!ip) return fail("No free IPs available");
  auto ip_text = vorn_common::ipv4_to_string(*ip);
  auto prefix = generate_unique_nonce_prefix(*registry_);
  auto seid = generate_seid();
  auto info = std::make_shared<ClientTransportInfo>(cipher, ip_text, seid, prefix, peer);
  registry_->pre_register_client(info);
  auto params = registry_->get_network_params();

  proto::AuthResponse response;
  response.ip = ip_text;
  response.netmask = params.netmask;
  response.gateway = params.gateway;
  response.mtu = params.mtu;
  response.session_id = seid;
  response.nonce_prefix.assign(prefix.begin(), prefix.end());
  response.quic_cert.assign(quic_cert_pem_->begin(), quic_cert_pem_->end());

  proto::Message inner_reply;
  inner_reply.content = response;
  // The inner reply is padded with its own allowance before encryption, and the outer envelope is
  // padded again separately below.
  pad(inner_reply, kInnerAllowance, padding_step_);
  auto encoded = proto::encode(inner_reply);

  std::array<uint8_t, vorn_common::Cipher::kNonceSize> nonce;
  // A random nonce for each response, carried in the clear beside the ciphertext.
  randombytes_buf(nonce.data(), nonce.size());
  auto sealed = cipher->encrypt(nonce, encoded);
  if (!sealed) return fail("Encryption failed");

  proto::EncryptedAuthResponse out;
  out.ciphertext = sealed->to_vector();
  out.nonce.assign(nonce.begin(), nonce.end());
  proto::Message reply;
  reply.content = std::move(out);
  pad(reply, kOuterAllowance, padding_step_);
  // The unpadded response travels with the transport info back to serve_datagram as the
  // registration.
  return AuthOutcome{std::move(reply), Registration{std::move(info), std::move(response)}};
}

}  // namespace vorn_server

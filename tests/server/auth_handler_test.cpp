/*
 * Tests ServerAuthHandler, which reads handshake datagrams sealed under a cipher derived from the
 * server's public key. A DhClientExchange is answered with a DhServerExchange and leaves a pending
 * shared key in the TempDhMap under the sender's address. A later EncryptedAuthRequest from that
 * same address consumes the record, takes an address from the registry's pool and registers the
 * session. Tests either drive one step at a time through process_handshake_packet or feed a
 * channel to run, which sends each answer to the peer and prints it. RawClient and the seal and
 * auth_request helpers build messages field by field, so each failure path can be forged.
 */
#include "server/auth_handler.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "client/handshake.hpp"
#include "common/crypto_utils.hpp"
#include "common/encryption.hpp"
#include "common/handshake_packet.hpp"
#include "common/keys.hpp"
#include "common/net.hpp"
#include "common/proto.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/transport.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sodium.hpp"
#include "tests/support/wait.hpp"

namespace vorn_server {
namespace {

namespace proto = vorn_common::proto;
using vorn_client::ClientHandshake;
using vorn_common::Bytes;
using vorn_common::Cipher;
using vorn_common::Packet;
using vorn_common::Runtime;
using vorn_common::SigningKey;
using vorn_common::SocketAddr;
using vorn_common::X25519Secret;
using vorn_test::Spawned;
using vorn_test::wait_until;

// The handler only passes this text through; FullExchange checks that it comes back byte for byte
// in the auth response.
constexpr const char* kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

SocketAddr loopback(uint16_t port) { return SocketAddr(asio::ip::make_address("127.0.0.1"), port); }

std::string fingerprint_of(const SigningKey& key) {
  return vorn_common::generate_key_fingerprint(key.public_key());
}

// Copies a byte span into an owned Bytes, as the proto fields need.
Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The client's side of the key exchange, built field by field so that tests
// can forge any of them.
struct RawClient {
  // By default the identity is a fresh key, which the allow-list does not contain.
  explicit RawClient(SigningKey id = SigningKey::generate()) : identity(std::move(id)) {}

  SigningKey identity;
  // Each RawClient draws its own ephemeral key, so two RawClients with one identity still derive
  // different session keys.
  X25519Secret ephemeral = X25519Secret::generate();

  // Signs the ephemeral public key with the identity key, which the server checks; tests mutate
  // the returned fields to forge each failure.
  proto::DhClientExchange exchange() const {
    proto::DhClientExchange dh;
    dh.public_key = bytes_of(ephemeral.public_key());
    dh.client_signed_dh_key = vorn_common::sign_data(identity, ephemeral.public_key());
    dh.client_public_key = bytes_of(identity.public_key());
    return dh;
  }

  // The session key the server derived, from its DhServerExchange datagram.
  std::shared_ptr<const Cipher> session_cipher(const Cipher& handshake,
                                               const Packet& server_reply) const {
    // Returns nullptr unless the reply decodes to a DhServerExchange with a 32-byte key. Otherwise
    // it runs Diffie-Hellman with the ephemeral secret and derives the key the server should also
    // hold.
    auto msg = vorn_common::decode_obfuscated_packet(handshake, server_reply.span());
    if (!msg) return nullptr;
    auto* dh = std::get_if<proto::DhServerExchange>(&msg->content);
    if (dh == nullptr || dh->public_key.size() != 32) return nullptr;
    auto shared = ephemeral.diffie_hellman(std::span<const uint8_t, 32>(dh->public_key));
    auto key = vorn_common::derive_shared_key(shared.span());
    return Cipher::make(key.span());
  }
};

// Wraps content in a Message and encodes it under the handshake cipher, taking the result as
// successful.
Packet seal(const Cipher& handshake, proto::Content content) {
  proto::Message msg;
  msg.content = std::move(content);
  return vorn_common::encode_obfuscated_packet(handshake, msg).value();
}

// An EncryptedAuthRequest around `inner` (already encoded) under `session`.
proto::EncryptedAuthRequest auth_request(const Cipher& session, const Bytes& inner,
                                         std::size_t nonce_size = Cipher::kNonceSize) {
  // Encryption always uses the full random nonce, but only its first nonce_size bytes are placed
  // in the request. A shorter nonce_size therefore makes the server's decryption fail.
  std::array<uint8_t, Cipher::kNonceSize> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  proto::EncryptedAuthRequest req;
  req.ciphertext = session.encrypt(nonce, inner).value().to_vector();
  req.nonce.assign(nonce.begin(), nonce.begin() + static_cast<long>(nonce_size));
  return req;
}

// Plain encoding with no cipher, used as the plaintext inside an EncryptedAuthRequest.
Bytes encode_content(proto::Content content) {
  proto::Message msg;
  msg.content = std::move(content);
  return proto::encode(msg);
}

class AuthHandlerTest : public ::testing::Test {
 protected:
  AuthHandlerTest() {
    // Proxy variables are removed, so requests to the local test auth server go to it directly.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  }

  // With `exhaust_pool` the pool is emptied before the handler sees a request.
  ServerAuthHandler make_handler(uint16_t padding_step = 0,
                                 std::vector<std::string> auth_servers = {},
                                 bool exhaust_pool = false) {
    registry_ = std::make_shared<ClientRegistry>(
        IpPool(ip("10.0.0.0"), ip("255.255.255.0"), ip("10.0.0.1"), ip("10.0.0.2"), 1400));
    if (exhaust_pool) {
      // Allocates until the pool refuses; 256 bounds the loop, since a /24 has no more addresses.
      for (int i = 0; i < 256 && registry_->allocate_ip(); ++i) {
      }
    }
    // Each handler gets a fresh pending map, which the test reads directly.
    temp_dh_map_ = std::make_shared<TempDhMap>();
    // Only client_key_ is listed. Any other identity is referred to auth_servers, if there are
    // any, with the token, on the runtime's blocking pool.
    auto provider = AuthProvider::create({fingerprint_of(client_key_)}, std::move(auth_servers),
                                         "token", rt_->blocking());
    EXPECT_TRUE(provider);
    return ServerAuthHandler(socket_, registry_, temp_dh_map_, *provider, server_key_, kCert,
                             padding_step);
  }

  static uint32_t ip(const char* text) { return vorn_common::parse_ipv4(text).value(); }

  vorn_common::Result<ServerAuthHandler::Answer> process(const ServerAuthHandler& handler,
                                                         const Packet& datagram,
                                                         const SocketAddr& peer) {
    // Runs one handshake step to completion on the runtime; an empty get() means the step never
    // finished.
    auto r = Spawned(*rt_, handler.process_handshake_packet(datagram, peer)).get();
    if (!r) return vorn_common::fail("the handshake step did not finish");
    return std::move(*r);
  }

  // Built once from the server's public key; clients derive the same cipher to seal their
  // handshake datagrams.
  const Cipher& handshake_cipher() {
    if (!handshake_cipher_) {
      handshake_cipher_ = vorn_common::create_handshake_cipher(server_key_.public_key());
    }
    return *handshake_cipher_;
  }

  // A key exchange of `client` from `peer` that the handler accepts; returns
  // the session cipher both sides now share.
  std::shared_ptr<const Cipher> key_exchange(const ServerAuthHandler& handler,
                                             const RawClient& client, const SocketAddr& peer) {
    // A real DH step from `peer`. It leaves the server's pending record under that address, and
    // the same key is derived from the reply on the client's side.
    auto answer = process(handler, seal(handshake_cipher(), client.exchange()), peer);
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer) return nullptr;
    return client.session_cipher(handshake_cipher(), answer->datagram);
  }

  // Copies the pending shared key, so a test can check that a failed step left it unchanged.
  std::optional<std::array<uint8_t, 32>> pending_key(const SocketAddr& peer) const {
    auto rec = temp_dh_map_->get(peer);
    if (!rec) return std::nullopt;
    return rec->shared_key;
  }

  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create());
  // The handler sends its answers through this loopback socket.
  std::shared_ptr<asio::ip::udp::socket> socket_ =
      std::make_shared<asio::ip::udp::socket>(rt_->io(), loopback(0));
  SigningKey server_key_ = SigningKey::generate();
  SigningKey client_key_ = SigningKey::generate();
  std::shared_ptr<ClientRegistry> registry_;
  std::shared_ptr<TempDhMap> temp_dh_map_;
  std::shared_ptr<const Cipher> handshake_cipher_;
};

// A UDP socket playing the client, for the answers `run` sends.
class ClientSocket {
 public:
  // Has its own io_context and is read synchronously through poll and recv, like UdpPeer.
  ClientSocket() : socket_(io_, loopback(0)) {}
  SocketAddr address() const { return socket_.local_endpoint(); }

  std::optional<Packet> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // The limit is converted to whole milliseconds for poll.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::array<uint8_t, 4096> buf;
    ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    return Packet::copy(vorn_common::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

TEST_F(AuthHandlerTest, FullExchangeRegistersTheSessionItAnnounces) {
  struct Case {
    uint16_t padding_step;
    std::size_t dh_reply_size;
  };
  // The DhServerExchange envelope is 102 bytes: unpadded, plus nonce and tag;
  // with step 64, 11 padding bytes (and their 2-byte field header) on top.
  const Case cases[] = {{.padding_step = 0, .dh_reply_size = 130},
                        {.padding_step = 64, .dh_reply_size = 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding_step);
    vorn_test::LogCapture cap("info");
    auto handler = make_handler(c.padding_step);
    const auto peer = loopback(40001);
    // The client pads with the same step as the handler.
    ClientHandshake client(client_key_, server_key_.public_key(), c.padding_step);

    auto hello = client.start();
    ASSERT_TRUE(hello);
    auto dh_answer = process(handler, *hello, peer);
    ASSERT_TRUE(dh_answer) << dh_answer.error().message();
    // The DH step registers nothing; it only leaves a pending record.
    EXPECT_FALSE(dh_answer->registration);
    EXPECT_EQ(dh_answer->datagram.size(), c.dh_reply_size);
    EXPECT_TRUE(temp_dh_map_->contains(peer));
    EXPECT_EQ(cap.count("[AUTH] Client " + client.fingerprint() +
                        " authenticated via signature from 127.0.0.1:40001"),
              1u);

    // The client builds its request from the server's DH reply.
    auto request = client.on_server_exchange(dh_answer->datagram.span());
    ASSERT_TRUE(request) << request.error().message();
    auto auth_answer = process(handler, *request, peer);
    ASSERT_TRUE(auth_answer) << auth_answer.error().message();
    ASSERT_TRUE(auth_answer->registration);
    auto session = client.on_auth_response(auth_answer->datagram.span());
    ASSERT_TRUE(session) << session.error().message();

    const auto& r = session->response;
    EXPECT_EQ(r, auth_answer->registration->response);
    EXPECT_EQ(r.ip, "10.0.0.3");
    EXPECT_EQ(r.netmask, "255.255.255.0");
    EXPECT_EQ(r.gateway, "10.0.0.1");
    EXPECT_EQ(r.mtu, 1400);
    // 16 random bytes in base64 take 24 characters, with the last group padded.
    ASSERT_EQ(r.session_id.size(), 24u);
    auto seid = vorn_common::base64_decode(r.session_id);
    ASSERT_TRUE(seid);
    EXPECT_EQ(seid->size(), 16u);
    EXPECT_EQ(std::string(r.quic_cert.begin(), r.quic_cert.end()), kCert);

    // What the registry holds is the session the client was told about.
    const auto& info = auth_answer->registration->info;
    // The very same session object sits under both the nonce prefix and the peer address.
    EXPECT_EQ(registry_->get_by_prefix(session->nonce_prefix), info);
    EXPECT_EQ(registry_->get_by_addr(peer), info);
    EXPECT_EQ(info->assigned_ip, r.ip);
    EXPECT_EQ(info->session_id, r.session_id);
    EXPECT_EQ(info->nonce_prefix, session->nonce_prefix);
    EXPECT_EQ(info->sequence.load(), kServerSequenceStart);
    // The auth step consumed the pending record.
    EXPECT_FALSE(temp_dh_map_->contains(peer));
    EXPECT_EQ(registry_->ip_pool().used_count(), 1u);

    // Both ends hold the same data-plane key.
    const Bytes payload = {1, 2, 3, 4, 5};
    // Sealed on the client side and opened with the cipher the registry stored, which proves the
    // two keys match.
    auto sealed = vorn_common::wrap_packet(*session->cipher, session->nonce_prefix, 0, payload, 0);
    ASSERT_TRUE(sealed);
    auto opened = vorn_common::unwrap_packet(*info->cipher, sealed->span());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->to_vector(), payload);
  }
}

// Every malformed or refused datagram must give one "dropped" log line, nothing on stdout, no
// pending record (except where flagged) and no address. The remote auth server turns down
// everything it is asked about.
TEST_F(AuthHandlerTest, EveryFailureIsDroppedWithoutAnswer) {
  vorn_test::TestHttpServer auth_server([](const vorn_test::HttpRequest&) {
    return vorn_test::HttpReply{200, R"({"allowed":false})"};
  });
  auto handler = make_handler(0, {auth_server.base_url()});
  const Cipher& hs = handshake_cipher();

  // listed is on the allow-list; unlisted has a fresh identity and can only be approved remotely.
  const RawClient listed(client_key_);
  const RawClient unlisted;

  // Each case runs from its own port; `make` may first run a key exchange
  // from there.
  struct Case {
    const char* name;
    std::function<Packet(const SocketAddr&)> make;
    std::string error;
    bool pending_after = false;
  };
  // The mutation is copied into the returned maker, which forges a field of the listed client's
  // exchange and seals it.
  auto exchange_with = [&](auto mutate) {
    return [&, mutate](const SocketAddr&) {
      auto dh = listed.exchange();
      mutate(dh);
      return seal(hs, dh);
    };
  };
  // First runs a real key exchange from the case's own port through process, before run starts.
  // The request is then built under the resulting key; an empty packet is used if the exchange
  // failed.
  auto after_key_exchange = [&](std::function<Packet(const Cipher&)> make) {
    return [&, make](const SocketAddr& peer) {
      auto session = key_exchange(handler, listed, peer);
      return session ? make(*session) : Packet();
    };
  };
  // 100 random bytes: long enough for nonce and tag, but they do not decrypt under the handshake
  // key.
  auto garbage =
      Packet::build(100, [](std::span<uint8_t> b) { randombytes_buf(b.data(), b.size()); });
  // Bytes the decoder rejects; the "plaintext not an envelope" case takes its expected error from
  // decoding them.
  const Bytes not_an_envelope = {0xff, 0xff, 0xff};
  // Uses the unlisted identity with a correct signature unless a mutation breaks it, so only the
  // untouched case reaches the remote server.
  auto forged_dh = [&](auto mutate) {
    return [&, mutate](const SocketAddr&) {
      auto dh = unlisted.exchange();
      mutate(dh);
      return seal(hs, dh);
    };
  };

  std::vector<Case> cases = {
      {.name = "shorter than nonce and tag",
       .make = [](const SocketAddr&) { return Packet::copy(Bytes(27, 7)); },
       .error = "Packet too short"},
      {.name = "not under the handshake key",
       .make = [&](const SocketAddr&) { return garbage; },
       .error = "Decryption failed"},
      {.name = "not an envelope",
       .make =
           [&](const SocketAddr&) {
             // Laid out as nonce then ciphertext, so it passes decryption and fails only at
             // decoding.
             std::array<uint8_t, 12> nonce{};
             auto sealed = hs.encrypt(nonce, not_an_envelope).value();
             Bytes d(nonce.begin(), nonce.end());
             d.insert(d.end(), sealed.begin(), sealed.end());
             return Packet::copy(d);
           },
       .error = "Failed to decode Protobuf"},
      {.name = "no content",
       .make = [&](const SocketAddr&) { return seal(hs, std::monostate{}); },
       .error = "Invalid msg"},
      {.name = "content the server never takes",
       .make = [&](const SocketAddr&) { return seal(hs, proto::AuthRequest{"x"}); },
       .error = "Invalid msg"},
      {.name = "identity key of 31 bytes",
       .make = exchange_with([](proto::DhClientExchange& dh) { dh.client_public_key.pop_back(); }),
       .error = "Invalid key length"},
      {.name = "identity key off the curve",
       .make = exchange_with([](proto::DhClientExchange& dh) {
         // A 32-byte identity key that the signature check cannot decompress into a curve point.
         dh.client_public_key.assign(32, 0);
         dh.client_public_key[0] = 2;
       }),
       .error = "signature error: Cannot decompress Edwards point"},
      {.name = "client neither listed nor approved",
       .make = forged_dh([](proto::DhClientExchange&) {}),
       .error = "Client " + fingerprint_of(unlisted.identity) + " access denied"},
      {.name = "unsigned",
       .make = forged_dh([](proto::DhClientExchange& dh) { dh.client_signed_dh_key.clear(); }),
       .error = "could not convert slice to array"},
      {.name = "signature of 63 bytes",
       .make = forged_dh([](proto::DhClientExchange& dh) { dh.client_signed_dh_key.pop_back(); }),
       .error = "could not convert slice to array"},
      {.name = "signature over other bytes",
       .make = forged_dh([](proto::DhClientExchange& dh) { dh.public_key[0] ^= 1; }),
       .error = "signature error: Verification equation was not satisfied"},
      {.name = "ephemeral key of 31 bytes",
       .make = exchange_with([&](proto::DhClientExchange& dh) {
         // The signature is redone over the shortened key, so the failure comes from converting
         // the DH key, not from the signature.
         dh.public_key.pop_back();
         dh.client_signed_dh_key = vorn_common::sign_data(listed.identity, dh.public_key);
       }),
       .error = "Failed to convert client DH public key"},
      {.name = "failed key exchange keeps the pending one",
       .make =
           [&](const SocketAddr& peer) {
             // A good exchange from the same port comes first. The forged one that follows must
             // leave that pending key as it was.
             key_exchange(handler, listed, peer);
             auto dh = RawClient(client_key_).exchange();
             dh.client_signed_dh_key[10] ^= 1;
             return seal(hs, dh);
           },
       .error = "signature error: Verification equation was not satisfied",
       .pending_after = true},
      {.name = "request without a key exchange",
       .make =
           [&](const SocketAddr&) {
             // No key exchange ran from this port, so there is no record to decrypt with, whatever
             // key sealed the request.
             auto key = Cipher::make(std::array<uint8_t, 32>{});
             return seal(hs, auth_request(*key, encode_content(proto::AuthRequest{"x"})));
           },
       .error = "DH session expired or not found"},
      {.name = "nonce of 11 bytes",
       .make = after_key_exchange([&](const Cipher& s) {
         return seal(
             hs,
             auth_request(s, encode_content(proto::AuthRequest{fingerprint_of(client_key_)}), 11));
       }),
       .error = "Decryption failed"},
      {.name = "plaintext not an envelope",
       .make = after_key_exchange(
           [&](const Cipher& s) { return seal(hs, auth_request(s, not_an_envelope)); }),
       .error = proto::decode(not_an_envelope).error().to_string()},
      {.name = "inner content not a request",
       .make = after_key_exchange([&](const Cipher& s) {
         return seal(hs, auth_request(s, encode_content(proto::AuthResponse{})));
       }),
       .error = "Invalid content"},
      {.name = "another client's id",
       .make = after_key_exchange([&](const Cipher& s) {
         return seal(hs,
                     auth_request(
                         s, encode_content(proto::AuthRequest{fingerprint_of(unlisted.identity)})));
       }),
       .error = "Client ID mismatch"},
  };

  // stdout is captured because run prints every datagram it sends; a dropped datagram must print
  // nothing.
  vorn_test::LogCapture cap("debug");
  testing::internal::CaptureStdout();
  // Room for every case, so all of them are queued before the test starts waiting.
  auto [tx, rx] = vorn_common::make_channel<AuthDatagram>(1024);
  Spawned<void> running(*rt_, handler.run(std::move(rx)));
  std::vector<std::string> expected_lines;
  std::vector<std::optional<std::array<uint8_t, 32>>> pending_before;
  // Each case uses port 41000 + i. make runs first, so any key exchange it performs is already in
  // the pending map when run reads the datagram.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto peer = loopback(static_cast<uint16_t>(41000 + i));
    auto datagram = cases[i].make(peer);
    // Taken after make, so for the flagged case this is the key from its good exchange.
    pending_before.push_back(pending_key(peer));
    ASSERT_EQ(tx.try_send(AuthDatagram(datagram, peer)), vorn_common::TrySend::Ok);
    expected_lines.push_back("[AUTH] Handshake dropped from " + vorn_common::to_string(peer) +
                             ": " + cases[i].error + "\n");
  }
  // The result is not checked here; the per-case counts below report whatever is missing.
  wait_until([&] {
    for (const auto& l : expected_lines) {
      if (cap.text().find(l) == std::string::npos) return false;
    }
    return true;
  });
  { auto closed = std::move(tx); }
  EXPECT_TRUE(running.wait());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto peer = loopback(static_cast<uint16_t>(41000 + i));
    // Each line appears exactly once; it is matched without its trailing newline.
    EXPECT_EQ(cap.count(expected_lines[i].substr(0, expected_lines[i].size() - 1)), 1u)
        << cap.text();
    auto pending = pending_key(peer);
    // An auth request that fails after a key exchange still consumes the record; only the flagged
    // DH failure leaves one in place.
    EXPECT_EQ(pending.has_value(), cases[i].pending_after);
    if (cases[i].pending_after) {
      EXPECT_EQ(pending, pending_before[i]);
    }
  }
  // No case got as far as taking an address.
  EXPECT_EQ(registry_->ip_pool().used_count(), 0u);

  // Only the correctly signed request of an unlisted client was worth asking
  // about; forged ones never reach the remote server.
  auto asked = auth_server.requests();
  // The unsigned, short-signature and wrong-signature cases all fail before any remote check, so
  // exactly one request reaches the server.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find(fingerprint_of(unlisted.identity)), std::string::npos);
}

// Same identity and address, but each RawClient has its own ephemeral key.
TEST_F(AuthHandlerTest, SecondKeyExchangeFromOneAddressReplacesTheFirst) {
  vorn_test::LogCapture cap("debug");
  auto handler = make_handler();
  const auto peer = loopback(40002);
  RawClient first(client_key_);
  RawClient second(client_key_);
  auto first_key = key_exchange(handler, first, peer);
  auto second_key = key_exchange(handler, second, peer);
  ASSERT_TRUE(first_key && second_key);
  // The second exchange replaced the first one's record instead of adding a second.
  EXPECT_EQ(temp_dh_map_->size(), 1u);

  // The record now decrypts what the second session key sealed, not the first.
  auto request = seal(
      handshake_cipher(),
      auth_request(*first_key, encode_content(proto::AuthRequest{fingerprint_of(client_key_)})));
  // Sealed with the first session key, so decryption fails and the record is consumed anyway.
  auto answer = process(handler, request, peer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Decryption failed");
  EXPECT_FALSE(temp_dh_map_->contains(peer));

  // Consumed: even the right key now finds nothing.
  auto retry =
      process(handler,
              seal(handshake_cipher(),
                   auth_request(*second_key,
                                encode_content(proto::AuthRequest{fingerprint_of(client_key_)}))),
              peer);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().message(), "DH session expired or not found");
}

TEST_F(AuthHandlerTest, RequestFromAnotherPortFindsNoRecord) {
  // Pending records are keyed by the sender's address, port included.
  auto handler = make_handler();
  RawClient client(client_key_);
  auto session = key_exchange(handler, client, loopback(40003));
  ASSERT_TRUE(session);
  auto request =
      seal(handshake_cipher(),
           auth_request(*session, encode_content(proto::AuthRequest{fingerprint_of(client_key_)})));
  auto answer = process(handler, request, loopback(40004));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "DH session expired or not found");
  // The record of the port that did the exchange is untouched and still works.
  EXPECT_TRUE(temp_dh_map_->contains(loopback(40003)));
  // The same request from the original port still completes.
  EXPECT_TRUE(process(handler, request, loopback(40003)));
}

TEST_F(AuthHandlerTest, ExhaustedPoolGivesNoAnswerAndConsumesTheRecord) {
  // The pool is emptied first; the DH step still succeeds, because no address is needed until the
  // auth step.
  auto handler = make_handler(0, {}, true);
  // Taken after the pool has been emptied, so it measures only what this test's request changes.
  const auto used = registry_->ip_pool().used_count();
  const auto peer = loopback(40005);
  ClientHandshake client(client_key_, server_key_.public_key());
  auto dh = process(handler, client.start().value(), peer);
  ASSERT_TRUE(dh);
  auto request = client.on_server_exchange(dh->datagram.span());
  ASSERT_TRUE(request);
  auto answer = process(handler, *request, peer);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "No free IPs available");
  EXPECT_FALSE(temp_dh_map_->contains(peer));
  EXPECT_EQ(registry_->get_by_addr(peer), nullptr);
  EXPECT_EQ(registry_->ip_pool().used_count(), used);
}

// run sends each answer to the peer and prints "Will send" with its escaped bytes; a datagram that
// fails gives neither.
TEST_F(AuthHandlerTest, RunPrintsEachAnswerAndSendsIt) {
  auto handler = make_handler();
  ClientSocket client_socket;
  const auto peer = client_socket.address();
  ClientHandshake client(client_key_, server_key_.public_key());

  testing::internal::CaptureStdout();
  auto [tx, rx] = vorn_common::make_channel<AuthDatagram>(1024);
  Spawned<void> running(*rt_, handler.run(std::move(rx)));
  std::vector<Packet> received;
  ASSERT_EQ(tx.try_send(AuthDatagram(client.start().value(), peer)), vorn_common::TrySend::Ok);
  auto dh = client_socket.receive();
  ASSERT_TRUE(dh);
  received.push_back(*dh);
  // A request that fails in between gets nothing, neither line nor datagram.
  ASSERT_EQ(tx.try_send(AuthDatagram(Packet::copy(Bytes(27, 0)), peer)), vorn_common::TrySend::Ok);
  auto request = client.on_server_exchange(dh->span());
  ASSERT_TRUE(request);
  ASSERT_EQ(tx.try_send(AuthDatagram(*request, peer)), vorn_common::TrySend::Ok);
  auto auth = client_socket.receive();
  ASSERT_TRUE(auth);
  received.push_back(*auth);
  ASSERT_TRUE(client.on_auth_response(auth->span()));
  // A short wait proves the bad datagram got no reply.
  EXPECT_FALSE(client_socket.receive(std::chrono::milliseconds(200)));

  { auto closed = std::move(tx); }
  EXPECT_TRUE(running.wait());
  std::string expected;
  for (const auto& d : received)
    expected += "Will send " + vorn_common::escape_bytes(d.span()) + "\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// Two sessions share a 500 ms lifetime; one has its connection bound and survives, the other is
// released when its timer runs out.
TEST_F(AuthHandlerTest, SessionThatNeverConnectsIsReleased) {
  vorn_test::LogCapture cap("info");
  auto handler = make_handler();
  handler.set_unused_session_lifetime(std::chrono::milliseconds(500));
  auto [datagrams, rx] = vorn_common::make_channel<AuthDatagram>(1024);
  Spawned<void> running(*rt_, handler.run(std::move(rx)));
  auto& tx = datagrams;

  // Runs a handshake through run and a real socket, reading each answer the handler sends back to
  // that socket's address.
  auto authenticate = [&](ClientSocket& s) -> std::optional<vorn_client::ClientSession> {
    ClientHandshake client(client_key_, server_key_.public_key());
    EXPECT_EQ(tx.try_send(AuthDatagram(client.start().value(), s.address())),
              vorn_common::TrySend::Ok);
    auto dh = s.receive();
    if (!dh) return std::nullopt;
    EXPECT_EQ(tx.try_send(AuthDatagram(client.on_server_exchange(dh->span()).value(), s.address())),
              vorn_common::TrySend::Ok);
    auto auth = s.receive();
    if (!auth) return std::nullopt;
    auto session = client.on_auth_response(auth->span());
    if (!session) return std::nullopt;
    return std::move(*session);
  };

  // One client connects at once (its connection takes the session up), the
  // other never does.
  ClientSocket connects, idles;
  auto up = authenticate(connects);
  ASSERT_TRUE(up);
  // Binds a connection to the first session's registry entry, so its timer finds it in use.
  ASSERT_TRUE(registry_->bind_connection(*registry_->get_by_prefix(up->nonce_prefix)));
  auto idle = authenticate(idles);
  ASSERT_TRUE(idle);
  EXPECT_EQ(registry_->ip_pool().used_count(), 2u);

  // Polls until the idle session's timer has removed it.
  ASSERT_TRUE(wait_until([&] { return registry_->get_by_prefix(idle->nonce_prefix) == nullptr; }));
  EXPECT_EQ(registry_->get_by_addr(idles.address()), nullptr);
  EXPECT_EQ(cap.count("[AUTH] Session of " + idle->response.ip +
                      " never brought up its connection; released."),
            1u);
  // The session that connected was timed first and stays.
  EXPECT_NE(registry_->get_by_prefix(up->nonce_prefix), nullptr);
  // Only the idle session's address went back to the pool.
  EXPECT_EQ(registry_->ip_pool().used_count(), 1u);
  EXPECT_FALSE(cap.contains("[AUTH] Session of " + up->response.ip));
}

}  // namespace
}  // namespace vorn_server

// Session datagram sealing and opening against the bare AEAD of OpenSSL and of
// libsodium, same sizes, same run. A "round" is one seal and one open.
//
//   taskset -c 1 build/bench/transport_bench --benchmark_repetitions=5
//
// allocs/round counts every malloc in the timed loop (OpenSSL's included): a
// wrapped datagram should cost exactly one.
#include <malloc.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>

#include <benchmark/benchmark.h>

#include "common/transport.hpp"

namespace {
// Bumped by the malloc, calloc and realloc overrides below; relaxed ordering is enough since only
// totals are read after the loop.
std::atomic<uint64_t> g_mallocs{0};
}  // namespace

// Counting every allocation in the process, whoever makes it.
extern "C" {
// These are glibc's own allocator entry points, and the overrides forward to them after counting.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
// Defining malloc here replaces the C library's for the whole process, so OpenSSL, libsodium, the
// benchmark library and the code under test are all counted. free is neither overridden nor
// counted.
void* malloc(size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

using vorn_common::ByteView;
using vorn_common::Cipher;

// The same key feeds Cipher in the wrap benchmarks and both bare AEAD benchmarks; only the eight
// listed bytes are set.
constexpr std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8};
// put_nonce writes these four bytes ahead of the sequence number, and wrap_packet is passed the
// same prefix.
constexpr std::array<uint8_t, 4> kPrefix = {9, 9, 9, 9};

// Records the allocations made while it lives as the allocs/round counter. Each benchmark scopes
// it to the timed loop with an inner block, so the counter is set before finish runs. The max with
// 1 avoids dividing by zero when no iteration ran.
class AllocCounter {
 public:
  explicit AllocCounter(benchmark::State& state)
      : state_(state), start_(g_mallocs.load(std::memory_order_relaxed)) {}
  ~AllocCounter() {
    const auto n = g_mallocs.load(std::memory_order_relaxed) - start_;
    state_.counters["allocs/round"] =
        static_cast<double>(n) / static_cast<double>(std::max<int64_t>(state_.iterations(), 1));
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// Bytes per second are based on payload size only, not on tag, header or padding.
void finish(benchmark::State& state, std::size_t payload) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload));
}

// Seals a fresh datagram each round and opens it in its own buffer. The sequence number rises each
// round, so no nonce repeats within a run.
void BM_WrapUnwrapInPlace(benchmark::State& state) {
  // Repeated sodium_init calls after the first return 1 and do nothing, so each benchmark can call
  // it.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Cipher cipher(kKey);
  const vorn_common::Bytes payload(n, 0xab);
  uint64_t seq = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      // Padding 0, so the datagram is the payload plus the fixed session overhead only.
      auto datagram = vorn_common::wrap_packet(cipher, kPrefix, seq++, payload, 0);
      // The datagram is ours alone; opening it where it lies stands in for
      // opening a socket's receive buffer.
      std::span<uint8_t> rx(const_cast<uint8_t*>(datagram->data()), datagram->size());
      auto opened = vorn_common::unwrap_packet_in_place(cipher, rx);
      if (!opened || opened->size() != n) state.SkipWithError("round trip failed");
      benchmark::DoNotOptimize(opened->data());
    }
  }
  finish(state, n);
}

// Same round as above, but unwrap_packet takes a read-only span and returns the plaintext in a
// buffer of its own.
void BM_WrapUnwrapCopy(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Cipher cipher(kKey);
  const vorn_common::Bytes payload(n, 0xab);
  uint64_t seq = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      auto datagram = vorn_common::wrap_packet(cipher, kPrefix, seq++, payload, 0);
      auto opened = vorn_common::unwrap_packet(cipher, datagram->span());
      if (!opened || opened->size() != n) state.SkipWithError("round trip failed");
      benchmark::DoNotOptimize(opened->data());
    }
  }
  finish(state, n);
}

// Builds a 12-byte nonce from the 4-byte prefix followed by the sequence number big-endian: seq =
// 258 (0x0102) gives 9 9 9 9 0 0 0 0 0 0 1 2.
void put_nonce(std::array<uint8_t, 12>& nonce, uint64_t seq) {
  std::memcpy(nonce.data(), kPrefix.data(), 4);
  for (int i = 0; i < 8; ++i)
    nonce[4 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(seq >> (56 - 8 * i));
}

// The best case for OpenSSL: one context per direction, keyed once, only the
// nonce set per call, opened into a separate buffer.
void BM_OpenSslSealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Keyed once here with no nonce; each round below sets only the nonce by passing nullptr for
  // cipher and key.
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
  // sealed has room for the ciphertext plus the 16-byte tag right after it.
  vorn_common::Bytes plain(n, 0xab), sealed(n + 16), opened(n);
  std::array<uint8_t, 12> nonce{};
  uint64_t seq = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      put_nonce(nonce, seq++);
      int len = 0;
      EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(enc, sealed.data(), &len, plain.data(), static_cast<int>(n));
      // ChaCha20-Poly1305 is a stream cipher, so Final writes no bytes; it completes the tag,
      // which can only be read after it.
      EVP_EncryptFinal_ex(enc, sealed.data() + n, &len);
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);

      EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
      // The expected tag must be set before DecryptFinal, which returns 1 only if it matches.
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n);
      EVP_DecryptUpdate(dec, opened.data(), &len, sealed.data(), static_cast<int>(n));
      if (EVP_DecryptFinal_ex(dec, opened.data() + n, &len) != 1) {
        state.SkipWithError("open failed");
      }
      benchmark::DoNotOptimize(opened.data());
    }
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  finish(state, n);
}

// libsodium, in place both ways (its opener checks the tag first).
void BM_SodiumSealOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  vorn_common::Bytes buf(n, 0xab);
  std::array<uint8_t, 16> tag{};
  std::array<uint8_t, 12> nonce{};
  uint64_t seq = 0;
  {
    AllocCounter allocs(state);
    for (auto _ : state) {
      put_nonce(nonce, seq++);
      // Detached form: the ciphertext overwrites buf and the 16-byte tag goes to `tag`. The
      // nullptr, 0 pairs mean no additional data.
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), nullptr,
                                                         buf.data(), n, nullptr, 0, nullptr,
                                                         nonce.data(), kKey.data());
      // A nonzero return means the tag did not verify.
      if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(), n,
                                                             tag.data(), nullptr, 0, nonce.data(),
                                                             kKey.data()) != 0) {
        state.SkipWithError("open failed");
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  finish(state, n);
}

// Each benchmark runs at 64 and at 1400 payload bytes.
BENCHMARK(BM_WrapUnwrapInPlace)->Arg(64)->Arg(1400);
BENCHMARK(BM_OpenSslSealOpen)->Arg(64)->Arg(1400);
BENCHMARK(BM_SodiumSealOpen)->Arg(64)->Arg(1400);
BENCHMARK(BM_WrapUnwrapCopy)->Arg(64)->Arg(1400);

}  // namespace

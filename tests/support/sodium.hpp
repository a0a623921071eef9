// Include in a test file that uses libsodium-backed code: initialises the
// library before any test runs (main() does it in the programs).
#pragma once

#include <sodium.h>

namespace vorn_test {
inline const bool kSodiumReady = sodium_init() >= 0;
}  // namespace vorn_test

/*
 * Runs sodium_init through a function-local static, so concurrent first callers wait for one
 * result.
 */
#include "sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace qk_crypto::detail {

void ensure_sodium() {
  static const bool ready = [] {
    // Only negative values are failures; 1 means already initialised.
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace qk_crypto::detail

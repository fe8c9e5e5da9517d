#pragma once

namespace qk_crypto::detail {

// Initialises libsodium once for the process; safe to call from any thread. Aborts the
// process when the library cannot start (no usable random source).
void ensure_sodium();

}  // namespace qk_crypto::detail

// Trust on first use of peers' keys: `known_desks.json` in the identity's data
// directory maps each peer's reri id (decimal) to the fingerprint of the key it
// used when the two desks first met.
//
//   auto r = check_known_reri(data_dir, peer_id, peer_spki_fingerprint(conn));
//   if (!r) refuse(ErrorChain(r.error()));
//   else if (*r == KnownReriOutcome::Changed) refuse_and_warn();
//
// Entries are only ever added. Every check in the process is serialised by one
// lock, held across the whole read-compare-write; the file is replaced through
// `known_desks.json.tmp` and a rename, so a reader never sees a half-written file.
// Callable from any thread; blocks on file I/O (and its fsync), so a runtime's
// thread checks with check_known_reri_on, on its blocking pool:
//
//   auto r = co_await check_known_reri_on(pool, data_dir, peer_id, *fingerprint);
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <qk_proto/ids.h>
#include <qk_runtime/thread.h>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "qk_client_core/error.h"

namespace qk_client_core {

inline constexpr std::string_view KNOWN_DESKS_FILE = "known_desks.json";
inline constexpr std::string_view KNOWN_DESKS_TEMP_FILE = "known_desks.json.tmp";
inline constexpr std::size_t KEY_FINGERPRINT_LENGTH = 32;

enum class KnownReriOutcome : std::uint8_t {
  NewlyPinned = 0,  // no entry yet; the fingerprint has just been stored
  Matches = 1,      // the stored fingerprint is this one
  Changed = 2,      // another fingerprint is stored for this reri id
};
std::string_view to_string(KnownReriOutcome outcome);

// A failure of the store. `Io` carries the operating system's error of the step
// that failed; `Malformed` is a file that exists but is not one JSON object of
// strings with distinct names: it is left exactly as it is and every check
// fails until it is repaired, so the pins it holds are neither lost nor ignored.
struct KnownDesksError {
  enum class Kind : std::uint8_t { Io, Malformed };
  Kind kind = Kind::Io;
  std::string step;      // "read", "create dir", "serialize", "write", "rename" (Io only)
  std::error_code code;  // Io only
  std::string detail;    // Malformed: what is wrong with the content
  friend bool operator==(const KnownDesksError&, const KnownDesksError&) = default;
};
// "read known_desks.json: Permission denied (os error 13)",
// "known_desks.json is malformed: <detail>"
std::string to_string(const KnownDesksError& e);
// "Io(read, Permission denied (os error 13))", "Malformed(<detail>)"
std::string to_debug_string(const KnownDesksError& e);

// The stored form of a key fingerprint: 64 lower-case hexadecimal digits.
std::string fingerprint_hex(std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint);

// Compares `fingerprint` with the one pinned for `peer` in `data_dir`, pinning it
// when the peer is new (the directory is created when missing).
tl::expected<KnownReriOutcome, KnownDesksError> check_known_reri(
    const std::filesystem::path& data_dir, qk_proto::ReriId peer,
    std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint);

// check_known_reri on `pool` (on the calling thread when there is none); its failure is the
// root of the error, and a check that threw fails with "known desks task panicked".
asio::awaitable<Result<KnownReriOutcome>> check_known_reri_on(
    qk_runtime::BlockingPool* pool, const std::filesystem::path& data_dir, qk_proto::ReriId peer,
    std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint);

// Reads the store and parses it without changing it (no file is an empty store):
// the client service checks it at start, so that a broken file is told before
// the first session needs it.
tl::expected<void, KnownDesksError> check_known_desks_store(const std::filesystem::path& data_dir);

// The context naming the store's file in a failure shown to the user:
// "pinned desk keys in /home/u/.local/share/Quelmark/known_desks.json".
std::string known_desks_context(const std::filesystem::path& data_dir);

}  // namespace qk_client_core

// Trust on first use of peers' keys: `known_desks.json` in the identity's data
// directory maps each peer's reri id (decimal) to the fingerprint of the key it
// used when the two desks first met.
//
//   auto seen = co_await look_up_known_reri_on(pool, data_dir, peer_id, fingerprint);  // the TLS step
//   if (!seen) refuse(std::move(seen.error()));
//   else if (*seen == KnownKey::Changed) refuse_and_warn();
//   ...                                                              // the PIN is proved
//   auto r = co_await check_known_reri_on(pool, data_dir, peer_id, fingerprint);  // pins a new key
//
// A key is looked up as soon as the peer's certificate is accepted, but pinned
// only once the peer has proved the PIN: an attempt that fails before that
// leaves no trace, so the next one from the same desk is still a first contact.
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

#include <qk_proto/ids.h>
#include <qk_runtime/thread.h>
#include <asio/awaitable.hpp>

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

// A failure of the store is an I/O error of the step that failed, under that step and the
// file ("read known_desks.json: Permission denied (os error 13)"; the steps are read, create
// dir, serialize, write and rename), or a file that exists but is not one JSON object of
// strings with distinct names, a message ("known_desks.json is malformed: <what is wrong>").
// A malformed file is left exactly as it is and every check fails until it is repaired, so
// the pins it holds are neither lost nor ignored.

// The stored form of a key fingerprint: 64 lower-case hexadecimal digits.
std::string fingerprint_hex(std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint);

// What the store holds for a peer's key, without changing it.
enum class KnownKey : std::uint8_t {
  Unknown = 0,  // no entry for this reri id
  Matches = 1,  // the stored fingerprint is this one
  Changed = 2,  // another fingerprint is stored for this reri id
};
std::string_view to_string(KnownKey key);

// Compares `fingerprint` with the one pinned for `peer` in `data_dir`; writes nothing.
Result<KnownKey> look_up_known_reri(const std::filesystem::path& data_dir, qk_proto::ReriId peer,
                                    std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint);

// look_up_known_reri on `pool`, as check_known_reri_on.
asio::awaitable<Result<KnownKey>> look_up_known_reri_on(
    qk_runtime::BlockingPool* pool, const std::filesystem::path& data_dir, qk_proto::ReriId peer,
    std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint);

// Compares `fingerprint` with the one pinned for `peer` in `data_dir`, pinning it
// when the peer is new (the directory is created when missing).
Result<KnownReriOutcome> check_known_reri(const std::filesystem::path& data_dir, qk_proto::ReriId peer,
                                          std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint);

// check_known_reri on `pool` (on the calling thread when there is none), failing as it does;
// a check that threw fails with "known desks task panicked".
asio::awaitable<Result<KnownReriOutcome>> check_known_reri_on(
    qk_runtime::BlockingPool* pool, const std::filesystem::path& data_dir, qk_proto::ReriId peer,
    std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint);

// Reads the store and parses it without changing it (no file is an empty store):
// the client service checks it at start, so that a broken file is told before
// the first session needs it.
Result<void> check_known_desks_store(const std::filesystem::path& data_dir);

// The context naming the store's file in a failure shown to the user:
// "pinned desk keys in /home/u/.local/share/Quelmark/known_desks.json".
std::string known_desks_context(const std::filesystem::path& data_dir);

}  // namespace qk_client_core

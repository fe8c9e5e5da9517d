// The blocking steps of one incoming file: the partial file created next to
// its final name, its content and digest, and the move to the final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <qk_crypto/sha256.h>
#include <tl/expected.hpp>

#include "transfer/file_io.h"

namespace qk_client_core::transfer::detail {

inline constexpr const char* NO_FREE_NAME = "no free file name in the destination folder";

// One incoming file's partial file, open and locked while its receive writes it. Dropped
// unfinished (the receive failed, or its task was aborted), it removes the partial file: no
// transfer resumes from one, so what a failed receive wrote would only take up room. Only a
// process that was killed leaves a partial file behind, which the next receive of that name
// takes over.
struct PartialFile {
  std::filesystem::path wanted;      // the folder joined with the received name
  std::filesystem::path final_path;  // the free name chosen when the offer was accepted
  std::filesystem::path partial;
  FileDescriptor file;
  qk_crypto::Sha256 sha;
  qk_crypto::Sha256::Digest expected{};
  std::uint64_t written = 0;

  PartialFile() = default;
  PartialFile(PartialFile&&) = default;
  PartialFile& operator=(PartialFile&& other) noexcept;
  ~PartialFile();
};

// Makes the destination folder when it is missing, then creates the partial
// file: the partial name of `final_path`, else numbered partial names. A name
// is taken when nothing exists under it, or when a killed receive left its
// partial file there (which is emptied and reused); the user's own files,
// links and the partial files of running receives are never opened. The new
// file is locked and marked as a partial file before its name appears.
Result<PartialFile> create_partial_file(std::filesystem::path wanted, std::filesystem::path final_path,
                                        const qk_crypto::Sha256::Digest& expected);

// Appends `data` and feeds it to the digest.
Result<void> write_chunk(PartialFile& file, std::span<const std::uint8_t> data);

// Checks the digest. On a match flushes the content to the disk, then moves the
// partial file to its final name, or to a fresh free name when one appeared
// there meanwhile, never replacing a file, flushes the folder and only then
// takes the partial mark off. On a mismatch or any other failure removes it.
// The file is closed last.
Result<std::filesystem::path> finish_received_file(PartialFile file);

// Why a chunk cannot belong to the offered file, or nullptr when it can: it is
// empty (the file never grows, however many arrive), it reaches past the
// offered size by its offset or by the bytes already written.
const char* refuse_chunk(std::uint64_t offset, std::size_t size, std::uint64_t written, std::uint64_t total);

// Removes the partial file (a failure to remove is ignored), as dropping it
// does, for the callers that do it on the blocking pool.
void discard_partial_file(PartialFile file);

}  // namespace qk_client_core::transfer::detail

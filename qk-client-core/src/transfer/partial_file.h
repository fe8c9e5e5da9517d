// The blocking steps of one incoming file: the partial file created next to
// its final name, its content and digest, and the move to the final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <qk_crypto/sha256.h>
#include <tl/expected.hpp>

#include "transfer/file_io.h"

namespace qk_client_core::transfer::detail {

inline constexpr const char* NO_FREE_NAME = "no free file name in the destination folder";

struct PartialFile {
  std::filesystem::path wanted;      // the folder joined with the received name
  std::filesystem::path final_path;  // the free name chosen when the offer was accepted
  std::filesystem::path partial;
  FileDescriptor file;
  qk_crypto::Sha256 sha;
  qk_crypto::Sha256::Digest expected{};
  std::uint64_t written = 0;
};

// Creates the partial file exclusively: the partial name of `final_path`,
// else numbered partial names, never opening an existing file or link.
tl::expected<PartialFile, std::string> create_partial_file(std::filesystem::path wanted,
                                                           std::filesystem::path final_path,
                                                           const qk_crypto::Sha256::Digest& expected);

// Appends `data` and feeds it to the digest.
tl::expected<void, std::string> write_chunk(PartialFile& file, std::span<const std::uint8_t> data);

// Checks the digest. On a match moves the partial file to its final name, or
// to a fresh free name when one appeared there meanwhile, never replacing a
// file; on a mismatch removes it. The file is closed last.
tl::expected<std::filesystem::path, std::string> finish_received_file(PartialFile file);

// Removes the partial file (a failure to remove is ignored).
void discard_partial_file(PartialFile file);

}  // namespace qk_client_core::transfer::detail

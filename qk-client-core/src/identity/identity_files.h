// File helpers of the identity store (private to the package).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qk_client_core/error.h"

namespace qk_client_core::detail {

// The whole content of a file.
tl::expected<std::vector<std::uint8_t>, IoError> read_whole_file(const std::filesystem::path& path);

// How the temporary files of the file called `name` begin: ".<name>.tmp-".
std::string temporary_prefix(std::string_view name);

// Temporary file beside `path` (held by this writer: qk_runtime/temporary_files.h), write,
// fsync, rename over `path`, fsync of the folder. On failure the temporary file is removed
// and `path` is untouched.
tl::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, unsigned mode);

}  // namespace qk_client_core::detail

// The rule applied to files a peer offers to this reri.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qk_client_core {

struct FileTransferPolicy {
  // Largest accepted file in bytes; absent means no limit.
  std::optional<std::uint64_t> max_bytes;
  // Accepted extensions, lower case, without the dot.
  std::vector<std::string> extensions;
  // Every extension accepted.
  bool allow_all = false;

  bool operator==(const FileTransferPolicy&) const = default;
};
// File transfer switched off is max_bytes 0, no extensions and allow_all false.

// 100 MiB; pdf, docx, xlsx, png, jpg; allow_all false. A new value on each call.
FileTransferPolicy default_file_policy();

}  // namespace qk_client_core

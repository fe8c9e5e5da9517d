// The process's resident memory, for the flood tests: a reading before and
// after a peer floods a stream, the growth bounded with a generous margin.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace qk_client_core::testing {

inline constexpr std::size_t MiB = 1024 * 1024;

// Resident set size in bytes from /proc/self/statm; 0 when unreadable.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace qk_client_core::testing

#pragma once

// Resident memory of this process, for the flood tests: they take a reading, flood, take
// another and bound the growth with a generous margin.

#include <cstddef>
#include <fstream>

#include <unistd.h>

namespace qk_transport::testing {

/// Resident set size in bytes (from /proc/self/statm), 0 when unreadable.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size_pages = 0;
    std::size_t resident_pages = 0;
    if (!(statm >> size_pages >> resident_pages)) return 0;
    return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

inline constexpr std::size_t MiB = 1024 * 1024;

}  // namespace qk_transport::testing

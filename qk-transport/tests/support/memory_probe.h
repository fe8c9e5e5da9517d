#pragma once

// Memory of this process, for the flood tests: they take a reading, flood, take another and
// bound the growth with a generous margin.

#include <cstddef>
#include <fstream>

#include <malloc.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define QK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_TEST_ASAN 1
#endif
#endif

#ifdef QK_TEST_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qk_transport::testing {

// Resident set size in bytes (from /proc/self/statm), 0 when unreadable.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size_pages = 0;
  std::size_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes currently allocated on the heap, as the allocator counts them. Unlike the resident
// set it does not hide new allocations in pages that freed blocks left resident, so it
// shows what a single object holds.
inline std::size_t heap_bytes() {
#ifdef QK_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

inline constexpr std::size_t MiB = 1024 * 1024;
inline constexpr std::size_t KiB = 1024;

}  // namespace qk_transport::testing

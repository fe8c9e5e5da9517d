/*
 * Gives ngtcp2 allocation callbacks that put a list header in front of every block, so that blocks
 * the library keeps can still be found and freed. The callbacks get back to the heap through
 * user_data, so the object must stay at one address while the library uses it. Taking, giving back
 * and resizing keep the ring around head_ intact, and release_all walks that ring.
 */
#include "quic/library_heap.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace qk_transport::quic::detail {

LibraryHeap::LibraryHeap() {
  head_.prev = &head_;
  head_.next = &head_;
  mem_.user_data = this;
  mem_.malloc = [](std::size_t size, void* self) { return static_cast<LibraryHeap*>(self)->take(size); };
  mem_.free = [](void* p, void* self) { static_cast<LibraryHeap*>(self)->give(p); };
  mem_.calloc = [](std::size_t n, std::size_t size, void* self) -> void* {
    // Dividing tests for overflow without causing it; the zero test comes first because size is
    // the divisor.
    if (size != 0 && n > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    void* p = static_cast<LibraryHeap*>(self)->take(n * size);
    if (p != nullptr) std::memset(p, 0, n * size);
    return p;
  };
  mem_.realloc = [](void* p, std::size_t size, void* self) { return static_cast<LibraryHeap*>(self)->resize(p, size); };
}

LibraryHeap::~LibraryHeap() { release_all(); }

void* LibraryHeap::take(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Block)) return nullptr;
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (b == nullptr) return nullptr;
  b->prev = &head_;
  b->next = head_.next;
  head_.next->prev = b;
  head_.next = b;
  ++blocks_;
  // The caller's memory starts right after the header, whose alignment suits any ordinary type.
  return b + 1;
}

void LibraryHeap::give(void* p) {
  if (p == nullptr) return;
  auto* b = static_cast<Block*>(p) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  --blocks_;
  std::free(b);
}

void* LibraryHeap::resize(void* p, std::size_t size) {
  if (p == nullptr) return take(size);
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Block)) return nullptr;
  auto* old = static_cast<Block*>(p) - 1;
  // Read before realloc, which may free the old header.
  Block* prev = old->prev;
  Block* next = old->next;
  auto* b = static_cast<Block*>(std::realloc(old, sizeof(Block) + size));
  if (b == nullptr) return nullptr;  // the old block stays listed where it was
  prev->next = b;
  next->prev = b;
  return b + 1;
}

void LibraryHeap::release_all() {
  Block* b = head_.next;
  while (b != &head_) {
    Block* next = b->next;
    std::free(b);
    b = next;
  }
  head_.prev = &head_;
  head_.next = &head_;
  blocks_ = 0;
}

}  // namespace qk_transport::quic::detail

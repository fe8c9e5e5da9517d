#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>

namespace qk_transport::quic::detail {

// The memory one QUIC connection's library state lives in. Every block the library takes
// for the connection is listed; what it still holds once the connection is deleted is freed
// then. The library does not always give back what it took: a stream frame of many pieces
// that is resent in part with few goes to its pool of small frames instead of being freed,
// and stays allocated after the connection.
class LibraryHeap {
 public:
  LibraryHeap();
  ~LibraryHeap();
  LibraryHeap(const LibraryHeap&) = delete;
  LibraryHeap& operator=(const LibraryHeap&) = delete;

  const ngtcp2_mem* mem() const { return &mem_; }
  // Frees every block still taken. Only once the library state that took them is deleted.
  void release_all();
  std::size_t blocks() const { return blocks_; }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  void* take(std::size_t size);
  void give(void* p);
  void* resize(void* p, std::size_t size);

  ngtcp2_mem mem_;
  Block head_;
  std::size_t blocks_ = 0;
};

}  // namespace qk_transport::quic::detail

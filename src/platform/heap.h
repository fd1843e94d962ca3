// Heaps: the process heap and private heaps (HeapCreate).
//
// A Heap is a handle; copies name the same heap. Destroying a private heap
// frees every block still allocated from it at once. Blocks are 16-byte
// aligned. A private heap keeps every block of up to kHeapStableBlockLimit
// bytes mapped until the heap is destroyed, freed or not, so lock-free lists
// may read a stale link in one (see interlocked_list.h); larger blocks go
// back to the system when freed, but for a few megabytes of them that the
// Linux heap keeps for the next large requests. On Linux a freed block of
// 64 KiB or more keeps its pages resident while such blocks, in use and
// free, hold no more than the most of them ever in use at once plus a few
// megabytes; beyond that it gives all but its first page back.
#pragma once

#include <cstddef>

namespace tarnwick::platform {

inline constexpr size_t kHeapStableBlockLimit = 256 * 1024;

class Heap {
 public:
  // The null handle: no heap.
  Heap() = default;

  // A new private heap with `initial_bytes` reserved and no maximum size, in
  // low-fragmentation mode, terminating the process when corruption of it is
  // detected. Returns the null handle when it cannot be created.
  static Heap CreatePrivate(size_t initial_bytes);
  // The process's own heap (never null, never destroyed).
  static Heap Process();

  explicit operator bool() const { return handle_ != nullptr; }
  bool operator==(const Heap& other) const { return handle_ == other.handle_; }
  bool is_process_heap() const;

  // A block of `bytes` (not zeroed), or null when the heap is exhausted. A
  // request for 0 bytes gets a block of its own too. The null handle
  // allocates nothing.
  void* Allocate(size_t bytes) const;
  // A zero-filled block of `bytes`, or null.
  void* AllocateZeroed(size_t bytes) const;
  // Gives back a block of this heap; null is ignored.
  void Free(void* block) const;

  // Destroys a private heap and every block in it; the handle becomes null.
  // Does nothing to the process heap or to a null handle.
  void Destroy();

 private:
  explicit Heap(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace tarnwick::platform

// CMemoryPool: blocks of one fixed size from a private heap, with a bounded
// lock-free list of freed blocks kept for reuse.
//
// Alloc and Free take no lock. Free keeps a block while the free list holds
// fewer than the depth; the check reads the depth before the push, so when
// several threads free at once the list may end a few blocks above it. A kept
// block's first bytes hold the list link; everything else in it is what its
// last user left. The pool does not check that a freed block came from it.
//
// The pool's heap is also a general heap for its owner (heap()). A pool that
// created its heap destroys it, and every block still in use with it; a pool
// on the process heap gives back only the blocks on its free list.
#pragma once

#include <cstdint>

#include "platform/heap.h"
#include "platform/interlocked_list.h"

namespace tarnwick::channel {

class CMemoryPool {
 public:
  // Blocks of `block_size` bytes from a new private heap, or from the process
  // heap when no private heap can be had. A kept block holds the list link,
  // so blocks are never allocated smaller than 16 bytes.
  CMemoryPool(uint32_t block_size, uint16_t depth);
  // Blocks from `heap`, which the pool does not own: teardown gives it back
  // the kept blocks only, as on the process heap.
  CMemoryPool(uint32_t block_size, uint16_t depth, platform::Heap heap);
  CMemoryPool(const CMemoryPool&) = delete;
  CMemoryPool& operator=(const CMemoryPool&) = delete;

  // Requires that no other thread uses the pool.
  virtual ~CMemoryPool();

  // The most blocks the free list keeps; blocks kept already stay kept.
  // Called before the pool is shared.
  virtual void SetDepth(uint16_t depth);
  // Gives every kept block back to the heap. May run beside Alloc and Free.
  virtual void Trim();
  // A kept block, or else a new one from the heap (null when the heap is
  // exhausted). `*fresh` (when `fresh` is not null) becomes 1 when the heap
  // was asked, whatever it answered, and is left alone for a kept block.
  virtual void* Alloc(int32_t* fresh);
  // Keeps `block` (not null) and returns false, or, when the free list is
  // full, gives it to the heap and returns true.
  virtual bool Free(void* block);

  platform::Heap heap() const { return heap_; }
  // Blocks on the free list at the moment.
  uint16_t kept() const { return free_list_.Depth(); }
  uint32_t block_size() const { return block_size_; }
  bool owns_heap() const { return (flags_ & kOwnsHeap) != 0; }

 private:
  static constexpr uint16_t kOwnsHeap = 1;

  platform::InterlockedList free_list_;
  uint32_t block_size_;
  uint16_t depth_;
  uint16_t flags_ = 0;
  platform::Heap heap_;
};

}  // namespace tarnwick::channel

/*
 * Hands out fixed-size blocks, from the list of kept blocks first and from the heap when that list
 * is empty, and takes freed blocks back onto the list until it holds the set depth. Teardown
 * follows the ownership flag set by the constructor: an owned heap is destroyed whole, otherwise
 * the kept blocks are given back one by one.
 */
#include "channel/memory_pool.h"

#include <algorithm>
#include <cstddef>

namespace tarnwick::channel {

namespace {

// The private heap starts with this much and grows as needed.
constexpr size_t kInitialHeapBytes = 10 * 1024 * 1024;

void FreeChain(platform::ListEntry* entry, const platform::Heap& heap) {
  while (entry != nullptr) {
    // The link lies inside the block itself, so it has to be read before the block is freed.
    platform::ListEntry* next = entry->next;
    heap.Free(entry);
    entry = next;
  }
}

}  // namespace

// Free list, block size, depth, flags and heap after the vtable pointer.
static_assert(sizeof(CMemoryPool) == 48);

CMemoryPool::CMemoryPool(uint32_t block_size, uint16_t depth)
    : block_size_(block_size), depth_(depth) {
  heap_ = platform::Heap::CreatePrivate(kInitialHeapBytes);
  if (heap_) {
    flags_ |= kOwnsHeap;
  } else {
    heap_ = platform::Heap::Process();
  }
}

CMemoryPool::CMemoryPool(uint32_t block_size, uint16_t depth, platform::Heap heap)
    : block_size_(block_size), depth_(depth), heap_(heap) {}

CMemoryPool::~CMemoryPool() {
  if (!heap_) return;
  if (owns_heap()) {
    heap_.Destroy();
  } else {
    FreeChain(free_list_.Flush(), heap_);
  }
  heap_ = platform::Heap();
}

void CMemoryPool::SetDepth(uint16_t depth) { depth_ = depth; }

void CMemoryPool::Trim() { FreeChain(free_list_.Flush(), heap_); }

void* CMemoryPool::Alloc(int32_t* fresh) {
  if (platform::ListEntry* kept = free_list_.Pop()) return kept;
  if (fresh != nullptr) *fresh = 1;
  return heap_.Allocate(std::max<size_t>(block_size_, sizeof(platform::ListEntry)));
}

bool CMemoryPool::Free(void* block) {
  if (free_list_.Depth() < depth_) {
    free_list_.Push(static_cast<platform::ListEntry*>(block));
    return false;
  }
  heap_.Free(block);
  return true;
}

}  // namespace tarnwick::channel

/*
 * Carves a fetch batch and its trailing arrays out of one zeroed allocation, and tells whether a
 * block is new by binary search, which works only once SortNewBlocks has run and while later
 * removals keep the order.
 */
#include "cache/fetch_batch.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

namespace tarnwick::cache {

FetchBatch* FetchBatch::Allocate(uint32_t count, uint8_t origin) {
  const size_t bytes =
      sizeof(FetchBatch) + size_t{count} * (sizeof(BlockFetch) + 2 * sizeof(CacheBlock*));
  void* memory = ::operator new(bytes, std::nothrow);
  if (memory == nullptr) return nullptr;
  // The fetch records and pointer arrays behind the header get no constructor call here, so this
  // zeroing is what initialises them.
  std::memset(memory, 0, bytes);
  auto* batch = new (memory) FetchBatch;
  batch->room = count;
  batch->fetch_header[0] = kRequestTypeData;
  batch->fetch_header[1] = origin;
  return batch;
}

void FetchBatch::Free(FetchBatch* batch) {
  batch->~FetchBatch();
  ::operator delete(batch);
}

void FetchBatch::SortNewBlocks() {
  std::sort(new_blocks(), new_blocks() + new_count, std::less<CacheBlock*>());
}

bool FetchBatch::IsNew(const CacheBlock* block) const {
  CacheBlock* const* first = const_cast<FetchBatch*>(this)->new_blocks();
  return std::binary_search(first, first + new_count, const_cast<CacheBlock*>(block),
                            std::less<CacheBlock*>());
}

void FetchBatch::DropBlocks() {
  CacheBlock** list = blocks();
  for (uint32_t i = 0; i < block_count; ++i) DropBlockRef(list[i]);
  block_count = 0;
}

}  // namespace tarnwick::cache

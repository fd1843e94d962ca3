#include "cache/block_index.h"

#include <algorithm>
#include <atomic>

namespace tarnwick::cache {

unsigned BlockIndex::ThreadSlot() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot =
      next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;
  return slot;
}

CacheBlock* BlockIndex::Find(int64_t offset, bool add_ref) TW_NO_THREAD_SAFETY_ANALYSIS {
  platform::SharedLock lock(slots_[ThreadSlot()].lock);
  auto it = map_.find(offset);
  if (it == map_.end()) return nullptr;
  if (add_ref) AddBlockRef(it->second);
  return it->second;
}

void BlockIndex::LockAll() {
  for (ReaderSlot& slot : slots_) slot.lock.LockExclusive();
}

void BlockIndex::UnlockAll() {
  for (unsigned i = kReaderSlots; i-- > 0;) slots_[i].lock.UnlockExclusive();
}

BlockIndex::WriteLock::WriteLock(BlockIndex& index) : index_(index) { index_.LockAll(); }

BlockIndex::WriteLock::~WriteLock() { index_.UnlockAll(); }

CacheBlock* BlockIndex::WriteLock::Find(int64_t offset) const {
  auto it = index_.map_.find(offset);
  return it == index_.map_.end() ? nullptr : it->second;
}

CacheBlock* BlockIndex::WriteLock::Insert(int64_t offset, CacheBlock* block) {
  return index_.map_.emplace(offset, block).first->second;
}

bool BlockIndex::Remove(CacheBlock* block) {
  WriteLock lock(*this);
  auto it = map_.find(block->offset);
  if (it == map_.end() || it->second != block) return false;
  map_.erase(it);
  block->indexed.store(false);
  return true;
}

void BlockIndex::Remove(CacheBlock* const* blocks, size_t count,
                        std::vector<CacheBlock*>* removed) {
  WriteLock lock(*this);
  for (size_t i = 0; i < count; ++i) {
    CacheBlock* block = blocks[i];
    auto it = map_.find(block->offset);
    if (it == map_.end() || it->second != block) continue;
    map_.erase(it);
    block->indexed.store(false);
    removed->push_back(block);
  }
}

void BlockIndex::TakeAll(std::vector<CacheBlock*>* taken) {
  Map map;
  {
    WriteLock lock(*this);
    map.swap(map_);
  }
  const size_t before = taken->size();
  for (const auto& [offset, block] : map) taken->push_back(block);
  std::sort(taken->begin() + static_cast<std::ptrdiff_t>(before), taken->end(),
            [](const CacheBlock* a, const CacheBlock* b) { return a->offset < b->offset; });
}

size_t BlockIndex::size() TW_NO_THREAD_SAFETY_ANALYSIS {
  platform::SharedLock lock(slots_[ThreadSlot()].lock);
  return map_.size();
}

}  // namespace tarnwick::cache

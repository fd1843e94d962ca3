/*
 * Orders cached blocks by use on a circular list whose head is a sentinel, so linking and
 * unlinking need no special case for an empty list or either end. Blocks enter and are touched at
 * the front, and leave from the back through TakeOldest or from any place through UnlinkBlocks.
 * References to drop wait in a vector until the lock is left, because dropping a last one recycles
 * the block.
 */
#include "cache/lru_list.h"

#include "platform/clock.h"
#include "platform/runtime.h"

namespace tarnwick::cache {

void LruList::Unlink(LruLink* link) {
  if (link->next->prev != link || link->prev->next != link) platform::FailFastCorruptList();
  link->prev->next = link->next;
  link->next->prev = link->prev;
  // Links back to itself are what listed() and the check in PushFront take as not listed.
  link->prev = link;
  link->next = link;
  --size_;
}

void LruList::PushFront(LruLink* link) {
  LruLink* first = head_.next;
  if (first->prev != &head_ || link->next != link) platform::FailFastCorruptList();
  link->prev = &head_;
  link->next = first;
  first->prev = link;
  head_.next = link;
  ++size_;
}

void LruList::LinkNewest(CacheBlock* const* blocks, size_t count) {
  if (count == 0) return;
  std::vector<CacheBlock*> unindexed;
  {
    platform::CriticalSectionLock lock(lock_);
    for (size_t i = 0; i < count; ++i) {
      // Checked under the lock: whoever takes a block out of its index and
      // then unlinks it either finds it listed or keeps it from the list.
      if (blocks[i]->indexed.load()) {
        PushFront(blocks[i]);
      } else {
        unindexed.push_back(blocks[i]);
      }
    }
  }
  for (CacheBlock* block : unindexed) DropBlockRef(block);
}

void LruList::TouchBlocks(CacheBlock* const* blocks, size_t count) {
  if (count == 0) return;
  const uint64_t now = platform::TickCount64();
  platform::CriticalSectionLock lock(lock_);
  for (size_t i = 0; i < count; ++i) {
    CacheBlock* block = blocks[i];
    // Relinking an unlisted block here would put it on the list without a reference for the list
    // to hold.
    if (!block->listed()) continue;
    block->lastUse = now;
    if (head_.next == block) continue;
    Unlink(block);
    PushFront(block);
  }
}

void LruList::UnlinkBlocks(const std::map<int64_t, CacheBlock*>& index) {
  std::vector<CacheBlock*> unlinked;
  {
    platform::CriticalSectionLock lock(lock_);
    for (const auto& [offset, block] : index) {
      if (!block->listed()) continue;
      Unlink(block);
      unlinked.push_back(block);
    }
  }
  for (CacheBlock* block : unlinked) DropBlockRef(block);
}

size_t LruList::TakeOldest(std::vector<CacheBlock*>* taken, uint32_t count, uint64_t idle_ms) {
  const size_t before = taken->size();
  const uint64_t now = count == 0 ? platform::TickCount64() : 0;
  platform::CriticalSectionLock lock(lock_);
  while (head_.prev != &head_) {
    CacheBlock* oldest = CacheBlock::FromLink(head_.prev);
    if (count == 0) {
      // With now at 5000000 and idle_ms at 1800000, a lastUse of 3200000 is taken and one of
      // 3200001 ends the loop.
      if (oldest->lastUse + idle_ms > now) break;
    } else if (taken->size() - before >= count) {
      break;
    }
    Unlink(oldest);
    taken->push_back(oldest);
  }
  return taken->size() - before;
}

size_t LruList::size() const {
  platform::CriticalSectionLock lock(lock_);
  return size_;
}

bool LruList::Contains(const CacheBlock* block) const {
  platform::CriticalSectionLock lock(lock_);
  return block->listed();
}

}  // namespace tarnwick::cache

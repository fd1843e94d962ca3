#include "cache/lru_list.h"

#include "platform/clock.h"
#include "platform/runtime.h"

namespace tarnwick::cache {

void LruList::Unlink(CacheBlock* block) {
  LruLink* link = block;
  if (link->next->prev != link || link->prev->next != link) platform::FailFastCorruptList();
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->prev = link;
  link->next = link;
  block->in_list.store(false, std::memory_order_release);
  --size_;
}

void LruList::PushFront(CacheBlock* block) {
  LruLink* link = block;
  LruLink* first = head_.next;
  if (first->prev != &head_ || link->next != link) platform::FailFastCorruptList();
  link->prev = &head_;
  link->next = first;
  first->prev = link;
  head_.next = link;
  block->in_list.store(true, std::memory_order_release);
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
        blocks[i]->referenced.store(false, std::memory_order_relaxed);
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
  for (size_t i = 0; i < count; ++i) {
    CacheBlock* block = blocks[i];
    if (!block->in_list.load(std::memory_order_relaxed)) continue;
    // Only stores that change something: most hits on a block within one
    // millisecond leave its cache line shared.
    // Forward by the difference, as the sweep's sum is taken: a racing touch
    // that read a later tick wins, whatever the values' place in 64 bits.
    uint64_t last = block->lastUse.load(std::memory_order_relaxed);
    while (static_cast<int64_t>(now - last) > 0 &&
           !block->lastUse.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
    }
    if (!block->referenced.load(std::memory_order_relaxed)) {
      block->referenced.store(true, std::memory_order_relaxed);
    }
  }
}

void LruList::UnlinkBlocks(CacheBlock* const* blocks, size_t count) {
  std::vector<CacheBlock*> unlinked;
  {
    platform::CriticalSectionLock lock(lock_);
    for (size_t i = 0; i < count; ++i) {
      CacheBlock* block = blocks[i];
      if (!block->listed()) continue;
      Unlink(block);
      unlinked.push_back(block);
    }
  }
  for (CacheBlock* block : unlinked) DropBlockRef(block);
}

size_t LruList::TakeOldest(std::vector<CacheBlock*>* taken, uint32_t count, uint64_t idle_ms) {
  const size_t before = taken->size();
  if (count == 0) {
    const uint64_t now = platform::TickCount64();
    platform::CriticalSectionLock lock(lock_);
    // Hits do not reorder the list, so an idle block may stand behind a
    // young one: the sweep looks at every block.
    LruLink* link = head_.prev;
    while (link != &head_) {
      LruLink* newer = link->prev;
      CacheBlock* block = CacheBlock::FromLink(link);
      if (block->lastUse.load(std::memory_order_relaxed) + idle_ms <= now) {
        Unlink(block);
        taken->push_back(block);
      }
      link = newer;
    }
    return taken->size() - before;
  }
  platform::CriticalSectionLock lock(lock_);
  size_t chances = size_;
  while (head_.prev != &head_ && taken->size() - before < count) {
    CacheBlock* oldest = CacheBlock::FromLink(head_.prev);
    if (chances != 0 && oldest->referenced.load(std::memory_order_relaxed)) {
      // Used since it came here: it goes back to the new end.
      --chances;
      oldest->referenced.store(false, std::memory_order_relaxed);
      Unlink(oldest);
      PushFront(oldest);
      continue;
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

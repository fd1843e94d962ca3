// BlockIndex: one provider's block index, offset to block, one reference per
// entry, with a reader lock split into kReaderSlots slots.
//
// Why slots: a hit only reads the index, and if every reader took one shared
// lock word, that word's cache line would move between the cores on every
// lookup. A reader takes only the slot of its thread (threads are given slots
// in turn), so readers on different cores write different lines; a writer
// takes every slot exclusively, in slot order. Writes (a miss creating blocks,
// a peer's store, eviction, closing) are rare beside hits and cost about
// kReaderSlots lock operations.
//
// Guarantees:
//   - Find holds its slot shared; an entry leaves only under the write lock,
//     so the reference it adds is taken while the index still holds one.
//   - A caller that must create blocks holds the write lock while it looks its
//     whole run up and enters what it created: a block created there is in the
//     index before anyone else can look for its offset again.
//   - TakeAll empties the index in one step under the write lock.
//   - Entries are not ordered; TakeAll sorts what it takes by offset.
// No code holds the index's locks together with the LRU list's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "cache/cache_block.h"
#include "platform/srw_lock.h"
#include "platform/thread_annotations.h"

namespace tarnwick::cache {

class BlockIndex {
 public:
  static constexpr unsigned kReaderSlots = 32;

  BlockIndex() = default;
  BlockIndex(const BlockIndex&) = delete;
  BlockIndex& operator=(const BlockIndex&) = delete;

  // The block at `offset` with a reference for the caller (when `add_ref`),
  // or null; under the caller's slot held shared.
  CacheBlock* Find(int64_t offset, bool add_ref);

  // Holds the index exclusively: every reader slot, in order.
  class WriteLock {
   public:
    explicit WriteLock(BlockIndex& index);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    CacheBlock* Find(int64_t offset) const;
    // Enters `block` under `offset` unless the offset has an entry; the
    // entry's block.
    CacheBlock* Insert(int64_t offset, CacheBlock* block);

   private:
    BlockIndex& index_;
  };

  // Under the write lock: takes the entry of `block` out if it still names
  // that block (and clears its `indexed` there). True when it did.
  bool Remove(CacheBlock* block);
  // The same for each of the `count` blocks under one write lock; the
  // blocks whose entries it took out are appended to `removed`.
  void Remove(CacheBlock* const* blocks, size_t count, std::vector<CacheBlock*>* removed);

  // Empties the index at once, appending every entry's block (with the
  // entry's reference) to `taken`, in offset order.
  void TakeAll(std::vector<CacheBlock*>* taken);

  // Entries at the moment.
  size_t size();

 private:
  using Map = std::unordered_map<int64_t, CacheBlock*>;
  // One cache line each, so that readers of different slots share none.
  struct alignas(64) ReaderSlot {
    platform::SrwLock lock;
  };

  static unsigned ThreadSlot();
  void LockAll() TW_NO_THREAD_SAFETY_ANALYSIS;
  void UnlockAll() TW_NO_THREAD_SAFETY_ANALYSIS;

  ReaderSlot slots_[kReaderSlots];
  Map map_;  // read under any one slot shared, changed under all exclusively
};

}  // namespace tarnwick::cache

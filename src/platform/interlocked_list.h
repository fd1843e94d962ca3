// A lock-free, ABA-safe singly linked stack of caller-owned entries
// (SLIST_HEADER).
//
// An entry is the first bytes of a 16-byte aligned block; the list writes its
// link there while the block is on the list. The depth counts the entries on
// the list; it is exact whenever no push or pop is under way.
//
// Like the Windows list, Pop may read the link of an entry that another thread
// has just popped and freed. Blocks that go on a list must therefore come from
// memory that stays mapped while the list is in use: a platform Heap (see
// heap.h) guarantees that for blocks of up to kHeapStableBlockLimit bytes.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

struct alignas(16) ListEntry {
  ListEntry* next;
};

class alignas(16) InterlockedList {
 public:
  InterlockedList();
  InterlockedList(const InterlockedList&) = delete;
  InterlockedList& operator=(const InterlockedList&) = delete;

  // Pushes `entry` (16-byte aligned) and returns the entry that was first
  // before, or null.
  ListEntry* Push(ListEntry* entry);
  // Pops the first entry, or returns null when the list is empty.
  ListEntry* Pop();
  // Takes every entry at once and returns the first of the chain (linked by
  // `next`, null-terminated), or null. The list is empty afterwards.
  ListEntry* Flush();
  // Entries on the list (QueryDepthSList).
  uint16_t Depth() const;

 private:
  // Exactly an SLIST_HEADER: on Windows it is one; elsewhere the first word
  // holds the first entry, the second the depth (low 16 bits) and a
  // sequence number that every change advances.
  alignas(16) unsigned char header_[16];
};

static_assert(sizeof(InterlockedList) == 16);
static_assert(alignof(InterlockedList) == 16);

}  // namespace tarnwick::platform

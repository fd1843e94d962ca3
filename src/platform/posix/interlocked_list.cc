// A Treiber stack on a 16-byte header {first entry; depth | sequence << 16},
// changed only by a 16-byte compare-and-swap (cmpxchg16b, -mcx16). Every
// change advances the 48-bit sequence, so a header that was changed and
// changed back never compares equal (no ABA).
#include "platform/interlocked_list.h"

#include <cstdint>
#include <new>

namespace tarnwick::platform {

namespace {

using Word = uint64_t __attribute__((may_alias));
using DoubleWord = unsigned __int128 __attribute__((may_alias));

constexpr uint64_t kDepthMask = 0xFFFF;
constexpr uint64_t kSequenceStep = uint64_t{1} << 16;

struct Snapshot {
  ListEntry* first;
  uint64_t count;  // depth in the low 16 bits, sequence above
};

Word* Words(unsigned char* header) { return reinterpret_cast<Word*>(header); }
const Word* Words(const unsigned char* header) { return reinterpret_cast<const Word*>(header); }

// The sequence is read before the first entry: if the compare-and-swap then
// succeeds, nothing changed the header since the sequence was read, so the
// two halves belong together even if they were not read at once.
Snapshot Read(unsigned char* header) {
  Snapshot s;
  s.count = __atomic_load_n(&Words(header)[1], __ATOMIC_ACQUIRE);
  s.first = reinterpret_cast<ListEntry*>(__atomic_load_n(&Words(header)[0], __ATOMIC_ACQUIRE));
  return s;
}

unsigned __int128 Pack(ListEntry* first, uint64_t count) {
  return (static_cast<unsigned __int128>(count) << 64) | reinterpret_cast<uintptr_t>(first);
}

bool CompareAndSwap(unsigned char* header, const Snapshot& expected, ListEntry* first,
                    uint64_t count) {
  return __sync_bool_compare_and_swap(reinterpret_cast<DoubleWord*>(header),
                                      Pack(expected.first, expected.count), Pack(first, count));
}

uint64_t NextCount(uint64_t count, uint64_t depth) {
  return ((count + kSequenceStep) & ~kDepthMask) | (depth & kDepthMask);
}

// The first entry may have been popped and freed by another thread since the
// header was read; its link is then stale (the compare-and-swap will fail and
// discard it) but still readable, because list entries live in heap blocks
// that stay mapped. Sanitizers must not flag this one read.
#if defined(__clang__)
#define TW_NO_SANITIZE_STALE_READ __attribute__((no_sanitize("address", "thread"), noinline))
#else
#define TW_NO_SANITIZE_STALE_READ \
  __attribute__((no_sanitize_address, no_sanitize_thread, noinline))
#endif

TW_NO_SANITIZE_STALE_READ ListEntry* ReadLink(ListEntry* entry) {
  return *static_cast<ListEntry* volatile*>(&entry->next);
}

}  // namespace

InterlockedList::InterlockedList() {
  static_assert(sizeof(header_) == sizeof(unsigned __int128));
  Words(header_)[0] = 0;
  Words(header_)[1] = 0;
}

ListEntry* InterlockedList::Push(ListEntry* entry) {
  for (;;) {
    Snapshot s = Read(header_);
    entry->next = s.first;
    if (CompareAndSwap(header_, s, entry, NextCount(s.count, (s.count & kDepthMask) + 1))) {
      return s.first;
    }
  }
}

ListEntry* InterlockedList::Pop() {
  for (;;) {
    Snapshot s = Read(header_);
    if (s.first == nullptr) return nullptr;
    ListEntry* next = ReadLink(s.first);
    if (CompareAndSwap(header_, s, next, NextCount(s.count, (s.count & kDepthMask) - 1))) {
      return s.first;
    }
  }
}

ListEntry* InterlockedList::Flush() {
  for (;;) {
    Snapshot s = Read(header_);
    if (s.first == nullptr) return nullptr;
    if (CompareAndSwap(header_, s, nullptr, NextCount(s.count, 0))) return s.first;
  }
}

uint16_t InterlockedList::Depth() const {
  return static_cast<uint16_t>(__atomic_load_n(&Words(header_)[1], __ATOMIC_ACQUIRE) & kDepthMask);
}

}  // namespace tarnwick::platform

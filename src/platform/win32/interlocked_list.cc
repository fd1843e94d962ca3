// InterlockedList on the Win32 interlocked singly linked list.
#include "platform/interlocked_list.h"

#include <windows.h>

namespace tarnwick::platform {

// The casts below treat these types as their Win32 counterparts in place, so size and alignment
// have to agree.
static_assert(sizeof(SLIST_HEADER) == sizeof(InterlockedList));
static_assert(alignof(SLIST_HEADER) <= alignof(InterlockedList));
static_assert(sizeof(SLIST_ENTRY) == sizeof(ListEntry));
static_assert(alignof(SLIST_ENTRY) == alignof(ListEntry));

namespace {

// The const_cast serves Depth, which is const while QueryDepthSList takes a non-const header.
PSLIST_HEADER Header(const unsigned char* header) {
  return reinterpret_cast<PSLIST_HEADER>(const_cast<unsigned char*>(header));
}

ListEntry* FromSlist(PSLIST_ENTRY entry) { return reinterpret_cast<ListEntry*>(entry); }

}  // namespace

InterlockedList::InterlockedList() { InitializeSListHead(Header(header_)); }

ListEntry* InterlockedList::Push(ListEntry* entry) {
  // Returns the entry that was first before, or null when the list was empty.
  return FromSlist(
      InterlockedPushEntrySList(Header(header_), reinterpret_cast<PSLIST_ENTRY>(entry)));
}

// Takes the entry pushed last, or returns null when the list is empty.
ListEntry* InterlockedList::Pop() { return FromSlist(InterlockedPopEntrySList(Header(header_))); }

// Detaches the whole chain in one atomic step; the caller then owns it, newest entry first.
ListEntry* InterlockedList::Flush() { return FromSlist(InterlockedFlushSList(Header(header_))); }

uint16_t InterlockedList::Depth() const { return QueryDepthSList(Header(header_)); }

}  // namespace tarnwick::platform

// Heaps on the Win32 heap functions.
#include "platform/heap.h"

#include <windows.h>

namespace tarnwick::platform {

Heap Heap::CreatePrivate(size_t initial_bytes) {
  // No option flags, so the heap serialises its own calls; a maximum size of 0 lets it grow as
  // needed.
  HANDLE heap = HeapCreate(0, initial_bytes, 0);
  if (heap == nullptr) return Heap();
  // Best effort, as the pool expects: neither result is checked.
  HeapSetInformation(heap, HeapEnableTerminationOnCorruption, nullptr, 0);
  ULONG low_fragmentation = 2;
  HeapSetInformation(heap, HeapCompatibilityInformation, &low_fragmentation,
                     sizeof(low_fragmentation));
  return Heap(heap);
}

Heap Heap::Process() { return Heap(GetProcessHeap()); }

bool Heap::is_process_heap() const { return handle_ != nullptr && handle_ == GetProcessHeap(); }

void* Heap::Allocate(size_t bytes) const {
  // Without a handle the answer is null, the same as when the heap is out of memory, so callers
  // need one check.
  return handle_ == nullptr ? nullptr : HeapAlloc(handle_, 0, bytes);
}

void* Heap::AllocateZeroed(size_t bytes) const {
  return handle_ == nullptr ? nullptr : HeapAlloc(handle_, HEAP_ZERO_MEMORY, bytes);
}

void Heap::Free(void* block) const {
  // The block must come from this same heap.
  if (block != nullptr && handle_ != nullptr) HeapFree(handle_, 0, block);
}

void Heap::Destroy() {
  // The process heap is shared with everything else in the process, so it is left alone. A
  // repeated Destroy ends here too, since the handle is cleared below.
  if (handle_ == nullptr || is_process_heap()) return;
  // Releases every block still allocated from the heap at once, so no pointer into it may be used
  // afterwards.
  HeapDestroy(handle_);
  handle_ = nullptr;
}

}  // namespace tarnwick::platform

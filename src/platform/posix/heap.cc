// Heaps on Linux. The process heap is malloc. A private heap is our own,
// because a lock-free list may read a stale link in a freed block, and malloc
// may hand freed memory back to the system (a fault on that read).
//
// A private heap maps its memory in mappings aligned to kSpan. Each mapping
// begins with a header page; a block's header is found by aligning its address
// down, so blocks carry no metadata of their own (a 131072-byte block takes
// exactly 131072 bytes).
//   - Blocks of up to kHeapStableBlockLimit bytes are carved from slabs, one
//     size class per slab. Freed blocks go to their class's free lists and
//     are reused; slabs stay mapped until the heap is destroyed. A freed
//     block of 64 KiB or more either stays resident or gives the pages after
//     its first one back to the system (MADV_DONTNEED; its first bytes stay
//     readable). It stays resident while the resident free blocks of such
//     sizes fit in the larger of kResidentFreeBytes and what the heap's
//     blocks of such sizes in use have fallen below their high-water mark.
//     So a buffer freed and taken again at once, or a cache emptied and
//     filled again, reuses memory that is already there instead of
//     faulting fresh pages in, while such blocks, in use and free, never
//     hold more than their high-water mark in use plus kResidentFreeBytes.
//     A class hands out its resident blocks before its released ones; a
//     released block or new slab memory taken while other classes' resident
//     blocks fill the allowance releases some of those first.
//   - Larger blocks are mapped one by one. A freed one is kept for the next
//     large request it fits (up to kKeptLargeBytes in all, the newest
//     first), so that a read assembled in such a block does not map,
//     fault in and unmap fresh pages every time; the rest are unmapped.
// Under AddressSanitizer freed blocks are poisoned, so use after free is
// still caught.
#include "platform/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/thread.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TW_HEAP_ASAN 1
#endif

#if defined(TW_HEAP_ASAN)
#include <sanitizer/asan_interface.h>
#define TW_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define TW_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define TW_POISON(address, size) ((void)(address), (void)(size))
#define TW_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

#if defined(__clang__)
#define TW_NO_SANITIZE_ADDRESS __attribute__((no_sanitize("address")))
#else
#define TW_NO_SANITIZE_ADDRESS __attribute__((no_sanitize_address))
#endif

namespace tarnwick::platform {

namespace {

constexpr size_t kSpan = size_t{4} << 20;  // alignment and largest size of a slab
constexpr size_t kHeaderBytes = 4096;     // the header page at the start of a mapping
constexpr size_t kReleaseBlockBytes = size_t{64} << 10;
constexpr uint64_t kMagic = 0x5457'4845'4150'0001;  // "TWHEAP"
constexpr uint32_t kLargeClass = ~uint32_t{0};
// Freed large blocks kept for reuse, in bytes at most, and the most a reuse
// may waste: a kept block serves requests of more than half its size.
constexpr size_t kKeptLargeBytes = size_t{16} << 20;
constexpr size_t kKeptLargeCount = 8;
constexpr size_t kResidentFreeBytes = size_t{8} << 20;

// Size classes: multiples of 16 up to 256, then eight steps per doubling up
// to kHeapStableBlockLimit, so powers of two (131072) fit exactly and no
// request wastes more than an eighth (344 bytes take 352).
constexpr size_t kSmallClasses = 16;
constexpr size_t kStepsPerDoubling = 8;
constexpr int kFirstDoublingShift = 8;  // 256
constexpr size_t kClassCount = kSmallClasses + kStepsPerDoubling * 10;

constexpr size_t ClassSize(size_t size_class) {
  if (size_class < kSmallClasses) return (size_class + 1) * 16;
  size_t k = size_class - kSmallClasses;
  size_t base = size_t{1} << (kFirstDoublingShift + k / kStepsPerDoubling);
  return base + (k % kStepsPerDoubling + 1) * (base / kStepsPerDoubling);
}

static_assert(ClassSize(kClassCount - 1) == kHeapStableBlockLimit);

size_t ClassOf(size_t bytes) {
  if (bytes <= 256) return bytes == 0 ? 0 : (bytes - 1) / 16;
  int shift = 63 - __builtin_clzll(static_cast<unsigned long long>(bytes - 1));
  size_t base = size_t{1} << shift;
  size_t step = base / kStepsPerDoubling;
  size_t index = (bytes - base + step - 1) / step;  // 1 .. kStepsPerDoubling
  return kSmallClasses + static_cast<size_t>(shift - kFirstDoublingShift) * kStepsPerDoubling +
         index - 1;
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

struct PrivateHeap;

// The first bytes of every mapping of a private heap.
struct MappingHeader {
  uint64_t magic;
  PrivateHeap* heap;
  size_t length;       // bytes mapped, header included
  size_t block_bytes;  // the class size, or a large block's mapped size
  uint32_t size_class;
  MappingHeader* prev;
  MappingHeader* next;
};

static_assert(sizeof(MappingHeader) <= kHeaderBytes);

struct SizeClass {
  std::mutex mu;  // taken with ClassLock
  // Both linked through the first word of each block. Blocks of
  // kReleaseBlockBytes or more whose pages are resident wait on
  // `resident_list`; every other freed block on `free_list`.
  void* free_list = nullptr;
  void* resident_list = nullptr;
  char* carve = nullptr;      // the unused rest of the newest slab
  char* carve_end = nullptr;
};

// Holds a class's mutex. Its holders only pop or push a list entry (or, once
// per slab, map one), so a thread that finds it taken spins a little before
// it sleeps: I/O threads taking buffers at once then rarely make a system
// call for it.
class ClassLock {
 public:
  explicit ClassLock(std::mutex& mu) : mu_(mu) {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (mu_.try_lock()) return;
      CpuPause();
    }
    mu_.lock();
  }
  ~ClassLock() { mu_.unlock(); }
  ClassLock(const ClassLock&) = delete;
  ClassLock& operator=(const ClassLock&) = delete;

 private:
  static constexpr int kSpins = 100;
  std::mutex& mu_;
};

struct PrivateHeap {
  std::mutex mappings_mu;
  MappingHeader* mappings = nullptr;  // every slab and large block
  SizeClass classes[kClassCount];

  // Slab blocks of kReleaseBlockBytes or more: those free and resident, those
  // in use, and the most ever in use at once.
  std::atomic<size_t> resident_free_bytes{0};
  std::atomic<size_t> in_use_bytes{0};
  std::atomic<size_t> peak_in_use_bytes{0};

  // Freed large blocks, still in `mappings`.
  std::mutex kept_mu;
  MappingHeader* kept[kKeptLargeCount] = {};  // guarded by kept_mu
  size_t kept_count = 0;                       // guarded by kept_mu
  size_t kept_bytes = 0;                       // guarded by kept_mu
};

// The heap keeps its free-list link in freed, poisoned blocks.
TW_NO_SANITIZE_ADDRESS void* ReadLink(void* block) { return *static_cast<void**>(block); }
TW_NO_SANITIZE_ADDRESS void WriteLink(void* block, void* next) {
  *static_cast<void**>(block) = next;
}

// Maps `length` bytes at an address aligned to kSpan, or returns null.
void* MapAligned(size_t length) {
  size_t reserve = length + kSpan;
  if (reserve < length) return nullptr;
  void* raw = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = RoundUp(start, kSpan);
  size_t mapped_end = RoundUp(aligned + length, PageSize());
  if (aligned > start) munmap(raw, aligned - start);
  if (start + reserve > mapped_end) {
    munmap(reinterpret_cast<void*>(mapped_end), start + reserve - mapped_end);
  }
  return reinterpret_cast<void*>(aligned);
}

void Unmap(MappingHeader* header) {
  size_t length = header->length;
  header->magic = 0;
  TW_UNPOISON(header, length);
  munmap(header, length);
}

MappingHeader* NewMapping(PrivateHeap* heap, size_t length, size_t block_bytes,
                          uint32_t size_class) {
  void* memory = MapAligned(length);
  if (memory == nullptr) return nullptr;
  auto* header = static_cast<MappingHeader*>(memory);
  *header = MappingHeader{kMagic, heap, length, block_bytes, size_class, nullptr, nullptr};
  std::lock_guard<std::mutex> lock(heap->mappings_mu);
  header->next = heap->mappings;
  if (heap->mappings != nullptr) heap->mappings->prev = header;
  heap->mappings = header;
  return header;
}

void ForgetMapping(PrivateHeap* heap, MappingHeader* header) {
  std::lock_guard<std::mutex> lock(heap->mappings_mu);
  if (header->prev != nullptr) {
    header->prev->next = header->next;
  } else {
    heap->mappings = header->next;
  }
  if (header->next != nullptr) header->next->prev = header->prev;
}

char* FirstBlock(MappingHeader* header) { return reinterpret_cast<char*>(header) + kHeaderBytes; }

// The header of a block of `heap`; a block that is not one ends the process,
// as a heap that detects corruption does.
MappingHeader* HeaderOf(PrivateHeap* heap, void* block) {
  auto* header =
      reinterpret_cast<MappingHeader*>(reinterpret_cast<uintptr_t>(block) & ~(kSpan - 1));
  char* first = FirstBlock(header);
  if (header->magic != kMagic || header->heap != heap || static_cast<char*>(block) < first ||
      static_cast<size_t>(static_cast<char*>(block) - first) % header->block_bytes != 0 ||
      (header->size_class == kLargeClass && block != first)) {
    std::abort();
  }
  return header;
}

// A kept block for `bytes`, or null.
MappingHeader* TakeKept(PrivateHeap* heap, size_t bytes) {
  std::lock_guard<std::mutex> lock(heap->kept_mu);
  for (size_t i = heap->kept_count; i-- > 0;) {
    MappingHeader* header = heap->kept[i];
    if (header->block_bytes < bytes || header->block_bytes / 2 >= bytes) continue;
    heap->kept[i] = heap->kept[--heap->kept_count];
    heap->kept_bytes -= header->block_bytes;
    return header;
  }
  return nullptr;
}

// Keeps a freed large block; false when there is no room for it.
bool Keep(PrivateHeap* heap, MappingHeader* header) {
  std::lock_guard<std::mutex> lock(heap->kept_mu);
  if (heap->kept_count == kKeptLargeCount ||
      heap->kept_bytes + header->block_bytes > kKeptLargeBytes) {
    return false;
  }
  heap->kept[heap->kept_count++] = header;
  heap->kept_bytes += header->block_bytes;
  return true;
}

// `zeroed`: the caller needs the bytes zero (fresh pages are; kept ones not).
void* AllocateLarge(PrivateHeap* heap, size_t bytes, bool zeroed) {
  size_t block_bytes = RoundUp(bytes, PageSize());
  if (block_bytes < bytes || block_bytes > (size_t{1} << 46)) return nullptr;
  if (MappingHeader* kept = TakeKept(heap, bytes)) {
    char* block = FirstBlock(kept);
    TW_UNPOISON(block, bytes);
    if (zeroed) std::memset(block, 0, bytes);
    return block;
  }
  MappingHeader* header = NewMapping(heap, kHeaderBytes + block_bytes, block_bytes, kLargeClass);
  if (header == nullptr) return nullptr;
  char* block = FirstBlock(header);
  TW_POISON(block, block_bytes);
  TW_UNPOISON(block, bytes);
  return block;
}

// The most bytes that free resident blocks of kReleaseBlockBytes or more may
// hold while `in_use` bytes of such blocks are in use.
size_t ResidentAllowance(const PrivateHeap* heap, size_t in_use) {
  size_t peak = heap->peak_in_use_bytes.load(std::memory_order_relaxed);
  size_t below_peak = peak > in_use ? peak - in_use : 0;
  return below_peak > kResidentFreeBytes ? below_peak : kResidentFreeBytes;
}

// Gives back the pages of `block` after its first one, which holds the link
// a stale reader may look at.
void ReleasePages(void* block, size_t block_bytes) {
  size_t page = PageSize();
  uintptr_t start = reinterpret_cast<uintptr_t>(block) / page * page + page;
  uintptr_t end = (reinterpret_cast<uintptr_t>(block) + block_bytes) / page * page;
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

bool IsReleaseClass(size_t size_class) { return ClassSize(size_class) >= kReleaseBlockBytes; }

// Releases resident free blocks of classes other than `taker` until they fit
// the allowance again; the taker has none left, or it would have used them.
void ShrinkResident(PrivateHeap* heap, size_t taker) {
  for (size_t c = kClassCount; c-- > 0 && IsReleaseClass(c);) {
    if (c == taker) continue;
    SizeClass& sc = heap->classes[c];
    const size_t block_bytes = ClassSize(c);
    ClassLock lock(sc.mu);
    while (sc.resident_list != nullptr &&
           heap->resident_free_bytes.load(std::memory_order_relaxed) >
               ResidentAllowance(heap, heap->in_use_bytes.load(std::memory_order_relaxed))) {
      void* block = sc.resident_list;
      sc.resident_list = ReadLink(block);
      heap->resident_free_bytes.fetch_sub(block_bytes, std::memory_order_relaxed);
      ReleasePages(block, block_bytes);
      WriteLink(block, sc.free_list);
      sc.free_list = block;
    }
  }
}

void* AllocateSmall(PrivateHeap* heap, size_t bytes) {
  size_t size_class = ClassOf(bytes);
  size_t block_bytes = ClassSize(size_class);
  SizeClass& sc = heap->classes[size_class];
  const bool release_class = block_bytes >= kReleaseBlockBytes;
  bool resident = false;
  void* block;
  {
    ClassLock lock(sc.mu);
    if (sc.resident_list != nullptr) {
      block = sc.resident_list;
      sc.resident_list = ReadLink(block);
      heap->resident_free_bytes.fetch_sub(block_bytes, std::memory_order_relaxed);
      resident = true;
    } else if (sc.free_list != nullptr) {
      block = sc.free_list;
      sc.free_list = ReadLink(block);
    } else {
      if (sc.carve == sc.carve_end) {
        size_t count = (kSpan - kHeaderBytes) / block_bytes;
        MappingHeader* header = NewMapping(heap, kHeaderBytes + count * block_bytes, block_bytes,
                                           static_cast<uint32_t>(size_class));
        if (header == nullptr) return nullptr;
        sc.carve = FirstBlock(header);
        sc.carve_end = sc.carve + count * block_bytes;
        TW_POISON(sc.carve, count * block_bytes);
      }
      block = sc.carve;
      sc.carve += block_bytes;
    }
  }
  if (release_class) {
    size_t in_use =
        heap->in_use_bytes.fetch_add(block_bytes, std::memory_order_relaxed) + block_bytes;
    size_t peak = heap->peak_in_use_bytes.load(std::memory_order_relaxed);
    while (in_use > peak && !heap->peak_in_use_bytes.compare_exchange_weak(
                                peak, in_use, std::memory_order_relaxed)) {
    }
    // Pages about to be faulted in: the resident free blocks of other
    // classes give way first when the allowance is spent.
    if (!resident && heap->resident_free_bytes.load(std::memory_order_relaxed) >
                         ResidentAllowance(heap, in_use)) {
      ShrinkResident(heap, size_class);
    }
  }
  TW_UNPOISON(block, bytes);
  return block;
}

void FreeSmall(PrivateHeap* heap, MappingHeader* header, void* block) {
  size_t block_bytes = header->block_bytes;
  TW_POISON(block, block_bytes);
  bool keep = false;
  if (block_bytes >= kReleaseBlockBytes) {
    size_t in_use =
        heap->in_use_bytes.fetch_sub(block_bytes, std::memory_order_relaxed) - block_bytes;
    size_t allowance = ResidentAllowance(heap, in_use);
    size_t resident = heap->resident_free_bytes.load(std::memory_order_relaxed);
    while (resident + block_bytes <= allowance) {
      if (heap->resident_free_bytes.compare_exchange_weak(resident, resident + block_bytes,
                                                          std::memory_order_relaxed)) {
        keep = true;
        break;
      }
    }
    if (!keep) ReleasePages(block, block_bytes);
  }
  SizeClass& sc = heap->classes[header->size_class];
  ClassLock lock(sc.mu);
  void*& list = keep ? sc.resident_list : sc.free_list;
  WriteLink(block, list);
  list = block;
}

// Names the process heap; never dereferenced.
char process_heap_tag;

static_assert(alignof(std::max_align_t) >= 16, "malloc must align blocks to 16 bytes");

}  // namespace

Heap Heap::CreatePrivate(size_t /*initial_bytes*/) {
  // The initial size is only a hint: slabs are mapped as classes need them.
  return Heap(new (std::nothrow) PrivateHeap);
}

Heap Heap::Process() { return Heap(&process_heap_tag); }

bool Heap::is_process_heap() const { return handle_ == &process_heap_tag; }

void* Heap::Allocate(size_t bytes) const {
  if (handle_ == nullptr) return nullptr;
  if (is_process_heap()) return std::malloc(bytes == 0 ? 1 : bytes);
  auto* heap = static_cast<PrivateHeap*>(handle_);
  return bytes <= kHeapStableBlockLimit ? AllocateSmall(heap, bytes)
                                        : AllocateLarge(heap, bytes, false);
}

void* Heap::AllocateZeroed(size_t bytes) const {
  if (handle_ == nullptr) return nullptr;
  if (is_process_heap()) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  auto* heap = static_cast<PrivateHeap*>(handle_);
  if (bytes > kHeapStableBlockLimit) return AllocateLarge(heap, bytes, true);
  void* block = AllocateSmall(heap, bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

void Heap::Free(void* block) const {
  if (block == nullptr || handle_ == nullptr) return;
  if (is_process_heap()) {
    std::free(block);
    return;
  }
  auto* heap = static_cast<PrivateHeap*>(handle_);
  MappingHeader* header = HeaderOf(heap, block);
  if (header->size_class == kLargeClass) {
    TW_POISON(block, header->block_bytes);
    if (Keep(heap, header)) return;
    ForgetMapping(heap, header);
    Unmap(header);
  } else {
    FreeSmall(heap, header, block);
  }
}

void Heap::Destroy() {
  if (handle_ == nullptr || is_process_heap()) return;
  auto* heap = static_cast<PrivateHeap*>(handle_);
  handle_ = nullptr;
  MappingHeader* header = heap->mappings;
  while (header != nullptr) {
    MappingHeader* next = header->next;
    Unmap(header);
    header = next;
  }
  delete heap;
}

}  // namespace tarnwick::platform

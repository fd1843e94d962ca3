#include "platform/heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/interlocked_list.h"
#include "platform/thread.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarnwick::platform {
namespace {

bool Aligned16(const void* block) { return reinterpret_cast<uintptr_t>(block) % 16 == 0; }

bool AllBytesAre(const void* block, size_t bytes, unsigned char value) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < bytes; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

// A private heap and the process heap must both pass the same cases.
class HeapSizeTest : public ::testing::TestWithParam<std::tuple<bool, size_t>> {
 protected:
  void SetUp() override {
    heap_ = std::get<0>(GetParam()) ? Heap::CreatePrivate(10 << 20) : Heap::Process();
    ASSERT_TRUE(heap_);
  }
  void TearDown() override { heap_.Destroy(); }
  Heap heap_;
};

TEST_P(HeapSizeTest, BlocksAreAlignedWritableAndZeroedOnRequest) {
  size_t bytes = std::get<1>(GetParam());
  void* block = heap_.Allocate(bytes);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(Aligned16(block));
  std::memset(block, 0xA5, bytes);

  // A zeroed block is zero even where a dirty block of its size just was.
  heap_.Free(block);
  void* zeroed = heap_.AllocateZeroed(bytes);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(Aligned16(zeroed));
  EXPECT_TRUE(AllBytesAre(zeroed, bytes, 0));
  std::memset(zeroed, 0x5A, bytes);
  heap_.Free(zeroed);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HeapSizeTest,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17},
                                         size_t{255}, size_t{257}, size_t{344}, size_t{4096},
                                         size_t{65535}, size_t{65536}, size_t{131072},
                                         kHeapStableBlockLimit - 1, kHeapStableBlockLimit,
                                         kHeapStableBlockLimit + 1, size_t{3} << 20,
                                         (size_t{5} << 20) + 7)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) ? "Private" : "Process") + "_" +
             std::to_string(std::get<1>(info.param));
    });

TEST(HeapTest, HandlesNameHeaps) {
  Heap none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Allocate(16), nullptr);
  none.Free(nullptr);
  none.Destroy();

  Heap process = Heap::Process();
  ASSERT_TRUE(process);
  EXPECT_TRUE(process.is_process_heap());
  EXPECT_TRUE(process == Heap::Process());
  process.Free(nullptr);
  process.Destroy();  // does nothing to the process heap
  EXPECT_TRUE(process);
  void* block = process.Allocate(100);
  ASSERT_NE(block, nullptr);
  process.Free(block);

  Heap heap = Heap::CreatePrivate(0);
  ASSERT_TRUE(heap);
  EXPECT_FALSE(heap.is_process_heap());
  Heap copy = heap;
  EXPECT_TRUE(copy == heap);
  EXPECT_FALSE(heap == process);
  heap.Free(nullptr);
  heap.Destroy();
  EXPECT_FALSE(heap);
}

TEST(HeapTest, EmptyBlocksAreDistinct) {
  Heap heap = Heap::CreatePrivate(0);
  ASSERT_TRUE(heap);
  void* a = heap.Allocate(0);
  void* b = heap.Allocate(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  heap.Free(a);
  heap.Free(b);
  heap.Destroy();
}

// Blocks of many sizes, all alive at once, never overlap.
TEST(HeapTest, BlocksOfManySizesDoNotOverlap) {
  Heap heap = Heap::CreatePrivate(1 << 20);
  ASSERT_TRUE(heap);
  struct Live {
    unsigned char* block;
    size_t bytes;
    unsigned char mark;
  };
  std::vector<Live> live;
  unsigned char mark = 1;
  for (size_t bytes = 1; bytes <= (size_t{1} << 20); bytes = bytes * 9 / 8 + 1) {
    for (int copy = 0; copy < 3; ++copy) {
      auto* block = static_cast<unsigned char*>(heap.Allocate(bytes));
      ASSERT_NE(block, nullptr) << bytes;
      ASSERT_TRUE(Aligned16(block));
      std::memset(block, mark, bytes);
      live.push_back({block, bytes, mark});
      mark = static_cast<unsigned char>(mark % 250 + 1);
    }
  }
  for (const Live& l : live) EXPECT_TRUE(AllBytesAre(l.block, l.bytes, l.mark)) << l.bytes;
  for (const Live& l : live) heap.Free(l.block);
  heap.Destroy();
}

// Freed blocks are used again: a heap that never reused them would give
// out a new address every time.
TEST(HeapTest, FreedBlocksAreReused) {
  constexpr int kBlocks = 64;
  constexpr int kRounds = 1000;
  for (size_t bytes : {size_t{344}, size_t{131072}}) {
    Heap heap = Heap::CreatePrivate(10 << 20);
    ASSERT_TRUE(heap);
    std::set<void*> addresses;
    void* blocks[kBlocks];
    for (int round = 0; round < kRounds; ++round) {
      for (void*& block : blocks) {
        block = heap.Allocate(bytes);
        ASSERT_NE(block, nullptr);
        static_cast<unsigned char*>(block)[bytes - 1] = 1;
        addresses.insert(block);
      }
      for (void* block : blocks) heap.Free(block);
    }
    EXPECT_LE(addresses.size(), size_t{kBlocks} * 16) << bytes;
    heap.Destroy();
  }
}

// A large block freed and asked for again may come back with its old bytes:
// a zeroed request must still get zeros, and every block must hold its size.
TEST(HeapTest, ReusedLargeBlocksHoldTheirSizeAndZeroOnRequest) {
  Heap heap = Heap::CreatePrivate(1 << 20);
  ASSERT_TRUE(heap);
  const size_t sizes[] = {kHeapStableBlockLimit + 1, size_t{1} << 20, (size_t{1} << 20) + 4096,
                          size_t{600} << 10, size_t{3} << 20, size_t{2} << 20};
  for (int round = 0; round < 3; ++round) {
    for (size_t bytes : sizes) {
      auto* dirty = static_cast<unsigned char*>(heap.Allocate(bytes));
      ASSERT_NE(dirty, nullptr);
      std::memset(dirty, 0xA5, bytes);
      heap.Free(dirty);

      auto* zeroed = static_cast<unsigned char*>(heap.AllocateZeroed(bytes));
      ASSERT_NE(zeroed, nullptr);
      size_t nonzero = 0;
      for (size_t i = 0; i < bytes; ++i) nonzero += zeroed[i] != 0;
      EXPECT_EQ(nonzero, 0u) << bytes;
      // Writable to its end: a kept block too small for it would fault.
      std::memset(zeroed, 0x5A, bytes);
      heap.Free(zeroed);
    }
  }
  heap.Destroy();
}

#if defined(__linux__)
// Whether every page of `block` is resident.
bool Resident(void* block, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(block, bytes, pages.data()) != 0) return false;
  for (unsigned char p : pages) {
    if ((p & 1) == 0) return false;
  }
  return true;
}

size_t CountResident(const std::vector<void*>& blocks, size_t bytes) {
  size_t resident = 0;
  for (void* block : blocks) resident += Resident(block, bytes);
  return resident;
}

// A cache emptied and filled again gets back memory that is still there,
// but freed blocks of one size never stay resident beside as much again of
// another size: such blocks hold at most their high-water mark in use plus
// a few megabytes.
TEST(HeapTest, FreedBufferBlocksStayResidentUpToTheHighWaterMark) {
  constexpr size_t kBlock = 131072;
  constexpr size_t kOther = 98304;  // another size class of the same kind
  constexpr size_t kBlocks = 256;   // 32 MiB, well above the few megabytes
  Heap heap = Heap::CreatePrivate(10 << 20);
  ASSERT_TRUE(heap);
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    void* block = heap.Allocate(kBlock);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, kBlock);
    blocks.push_back(block);
  }
  for (void* block : blocks) heap.Free(block);
  EXPECT_EQ(CountResident(blocks, kBlock), kBlocks);

  // Filled again: the same blocks, resident before they are written.
  std::vector<void*> again;
  for (size_t i = 0; i < kBlocks; ++i) again.push_back(heap.Allocate(kBlock));
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()),
            std::set<void*>(blocks.begin(), blocks.end()));
  EXPECT_EQ(CountResident(again, kBlock), kBlocks);
  for (void* block : again) heap.Free(block);

  // As much again in the other size: the free blocks of the first give way,
  // but for what fits the few megabytes.
  std::vector<void*> other;
  for (size_t i = 0; i < kBlocks * kBlock / kOther; ++i) {
    void* block = heap.Allocate(kOther);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, kOther);
    other.push_back(block);
  }
  EXPECT_LE(CountResident(blocks, kBlock), (size_t{8} << 20) / kBlock);
  EXPECT_EQ(CountResident(other, kOther), other.size());
  for (void* block : other) heap.Free(block);

  // Their released blocks still work, and are taken only after resident ones.
  for (size_t i = 0; i < kBlocks; ++i) {
    void* taken = heap.Allocate(kBlock);
    ASSERT_NE(taken, nullptr);
    std::memset(taken, 1, kBlock);
  }
  heap.Destroy();
}
#endif

using Ranges = std::vector<std::pair<uintptr_t, uintptr_t>>;

bool Contains(const Ranges& ranges, uintptr_t address) {
  for (const auto& [start, end] : ranges) {
    if (address >= start && address < end) return true;
  }
  return false;
}

// The address ranges of this process's mappings, where the system lists
// them. A listing that lacks this very code is some other process's (Wine
// answers /proc/self from its server) and is not used.
bool ReadOwnMappings(Ranges* ranges) {
  std::ifstream maps("/proc/self/maps");
  if (!maps) return false;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t start = 0;
    uintptr_t end = 0;
    char dash = 0;
    if (in >> std::hex >> start >> dash >> end) ranges->emplace_back(start, end);
  }
  return Contains(*ranges, reinterpret_cast<uintptr_t>(&ReadOwnMappings));
}

TEST(HeapTest, DestroyFreesBlocksStillAllocated) {
  Heap heap = Heap::CreatePrivate(1 << 20);
  ASSERT_TRUE(heap);
  std::vector<uintptr_t> addresses;
  for (size_t bytes : {size_t{16}, size_t{344}, size_t{4096}, size_t{131072},
                       kHeapStableBlockLimit, size_t{1} << 20}) {
    for (int i = 0; i < 20; ++i) {
      void* block = heap.Allocate(bytes);
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, bytes);
      addresses.push_back(reinterpret_cast<uintptr_t>(block));
      if (i % 2 == 0) heap.Free(block);  // kept for reuse
    }
  }
  heap.Destroy();
  EXPECT_FALSE(heap);

  // Where the mappings are visible (Linux), none of the heap's memory is left.
  Ranges mappings;
  if (!ReadOwnMappings(&mappings)) return;
  for (uintptr_t address : addresses) {
    EXPECT_FALSE(Contains(mappings, address)) << std::hex << address;
  }
}

TEST(HeapTest, ThreadsAllocateAndFreeConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  Heap heap = Heap::CreatePrivate(1 << 20);
  ASSERT_TRUE(heap);
  // Blocks pass between threads through this list, so many are freed by a
  // thread other than the one that allocated them.
  InterlockedList handover;
  struct alignas(16) Header {
    ListEntry entry;
    size_t bytes;
    unsigned char mark;
  };
  std::atomic<bool> corrupt{false};
  std::atomic<bool> exhausted{false};
  auto check_and_free = [&](ListEntry* entry) {
    auto* header = reinterpret_cast<Header*>(entry);
    auto* body = reinterpret_cast<unsigned char*>(header + 1);
    if (!AllBytesAre(body, header->bytes - sizeof(Header), header->mark)) corrupt = true;
    heap.Free(header);
  };
  std::vector<Thread> threads(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(threads[t].Start([&, t] {
                uint32_t random = 777u * static_cast<uint32_t>(t + 1);
                for (int round = 0; round < kRounds; ++round) {
                  random = random * 1103515245u + 12345u;
                  size_t bytes = sizeof(Header) + (random >> 8) % (round % 50 == 0 ? 400000 : 3000);
                  void* block = heap.Allocate(bytes);
                  if (block == nullptr) {
                    exhausted = true;
                    return;
                  }
                  auto* header = new (block) Header{{nullptr}, bytes,
                                                     static_cast<unsigned char>(random >> 24)};
                  std::memset(header + 1, header->mark, bytes - sizeof(Header));
                  handover.Push(&header->entry);
                  if (ListEntry* entry = handover.Pop()) check_and_free(entry);
                }
              }),
              kErrorSuccess);
  }
  for (auto& thread : threads) thread.Join();
  while (ListEntry* entry = handover.Pop()) check_and_free(entry);
  EXPECT_FALSE(exhausted);
  EXPECT_FALSE(corrupt);
  heap.Destroy();
}

}  // namespace
}  // namespace tarnwick::platform

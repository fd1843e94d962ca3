#include "channel/memory_pool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/heap.h"

namespace tarnwick::channel {
namespace {

constexpr uint32_t kBlockSize = 344;

TEST(MemoryPoolTest, DepthZeroNeverKeepsABlock) {
  CMemoryPool pool(kBlockSize, 0);
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) {
    int32_t fresh = 0;
    blocks.push_back(pool.Alloc(&fresh));
    ASSERT_NE(blocks.back(), nullptr);
    EXPECT_EQ(fresh, 1);
  }
  for (void* block : blocks) EXPECT_TRUE(pool.Free(block));
  int32_t fresh = 0;
  void* again = pool.Alloc(&fresh);
  EXPECT_EQ(fresh, 1);
  EXPECT_TRUE(pool.Free(again));
}

TEST(MemoryPoolTest, KeepsUpToTheDepthMostRecentlyFreedFirst) {
  CMemoryPool pool(kBlockSize, 2);
  void* a = pool.Alloc(nullptr);
  void* b = pool.Alloc(nullptr);
  void* c = pool.Alloc(nullptr);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(pool.Free(a));
  EXPECT_FALSE(pool.Free(b));
  EXPECT_TRUE(pool.Free(c));

  int32_t fresh = 0;
  EXPECT_EQ(pool.Alloc(&fresh), b);
  EXPECT_EQ(fresh, 0);
  fresh = 7;
  EXPECT_EQ(pool.Alloc(&fresh), a);
  EXPECT_EQ(fresh, 7) << "a kept block leaves the flag alone";
  void* d = pool.Alloc(&fresh);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(fresh, 1);
  for (void* block : {a, b, d}) pool.Free(block);
}

TEST(MemoryPoolTest, AllocWithoutFreshFlag) {
  CMemoryPool pool(kBlockSize, 1);
  void* first = pool.Alloc(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(pool.Free(first));
  EXPECT_EQ(pool.Alloc(nullptr), first);
  EXPECT_FALSE(pool.Free(first));
}

// Only the list link is written into a kept block; the rest is what its
// last user left.
TEST(MemoryPoolTest, KeptBlockKeepsItsContentsAfterTheLink) {
  CMemoryPool pool(kBlockSize, 1);
  auto* block = static_cast<uint8_t*>(pool.Alloc(nullptr));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  std::memset(block, 0x6B, kBlockSize);
  pool.Free(block);
  ASSERT_EQ(pool.Alloc(nullptr), block);
  for (uint32_t i = 8; i < kBlockSize; ++i) ASSERT_EQ(block[i], 0x6B) << i;
  pool.Free(block);
}

TEST(MemoryPoolTest, TrimGivesEveryKeptBlockBack) {
  CMemoryPool pool(kBlockSize, 4);
  pool.Trim();  // empty list: nothing to do
  int32_t fresh = 0;
  void* a = pool.Alloc(&fresh);
  void* b = pool.Alloc(&fresh);
  EXPECT_FALSE(pool.Free(a));
  EXPECT_FALSE(pool.Free(b));
  pool.Trim();
  pool.Trim();
  fresh = 0;
  void* c = pool.Alloc(&fresh);
  EXPECT_EQ(fresh, 1) << "the free list should be empty after Trim";
  // Room for four again: Trim emptied the list.
  std::vector<void*> blocks = {c, pool.Alloc(nullptr), pool.Alloc(nullptr), pool.Alloc(nullptr)};
  for (void* block : blocks) EXPECT_FALSE(pool.Free(block));
}

TEST(MemoryPoolTest, LoweredDepthLeavesKeptBlocksKept) {
  CMemoryPool pool(kBlockSize, 3);
  std::vector<void*> blocks = {pool.Alloc(nullptr), pool.Alloc(nullptr), pool.Alloc(nullptr),
                               pool.Alloc(nullptr)};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool.Free(blocks[i]));
  pool.SetDepth(1);
  EXPECT_TRUE(pool.Free(blocks[3]));
  for (int i = 0; i < 3; ++i) {
    int32_t fresh = 0;
    EXPECT_NE(pool.Alloc(&fresh), nullptr);
    EXPECT_EQ(fresh, 0) << i;
  }
}

// A kept block holds the list link, so even a pool of tiny blocks must not
// write past them (the address sanitizer would tell).
TEST(MemoryPoolTest, TinyBlocksHoldTheLink) {
  CMemoryPool pool(4, 2);
  void* a = pool.Alloc(nullptr);
  void* b = pool.Alloc(nullptr);
  EXPECT_FALSE(pool.Free(a));
  EXPECT_FALSE(pool.Free(b));
  EXPECT_EQ(pool.Alloc(nullptr), b);
  EXPECT_EQ(pool.Alloc(nullptr), a);
  EXPECT_FALSE(pool.Free(a));
  EXPECT_FALSE(pool.Free(b));
}

TEST(MemoryPoolTest, OwnHeapServesAsGeneralHeap) {
  CMemoryPool pool(kBlockSize, 2);
  ASSERT_TRUE(pool.owns_heap());
  platform::Heap heap = pool.heap();
  ASSERT_TRUE(heap);
  EXPECT_FALSE(heap.is_process_heap());
  EXPECT_FALSE(heap == platform::Heap::Process());
  auto* body = static_cast<uint8_t*>(heap.AllocateZeroed(5000));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body[4999], 0);
  heap.Free(body);
}

// Blocks still in use go with the pool's own heap: touching one afterwards
// faults. The child says when the pool is gone, so that only the touch can
// account for its death.
TEST(MemoryPoolDeathTest, DestroyingOwnHeapTakesBlocksInUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* pool = new CMemoryPool(131072, 4);
        if (!pool->owns_heap()) std::abort();
        auto* block = static_cast<volatile uint8_t*>(pool->Alloc(nullptr));
        block[0] = 1;
        block[131071] = 1;
        delete pool;
        std::fprintf(stderr, "pool destroyed\n");
        std::fflush(stderr);
        block[0] = 2;
      },
      "pool destroyed");
}

TEST(MemoryPoolTest, OnTheProcessHeapBlocksInUseOutliveThePool) {
  platform::Heap process = platform::Heap::Process();
  std::vector<uint8_t*> in_use;
  {
    CMemoryPool pool(kBlockSize, 2, process);
    EXPECT_FALSE(pool.owns_heap());
    EXPECT_TRUE(pool.heap() == process);
    for (int i = 0; i < 5; ++i) {
      auto* block = static_cast<uint8_t*>(pool.Alloc(nullptr));
      ASSERT_NE(block, nullptr);
      std::memset(block, 0x30 + i, kBlockSize);
      in_use.push_back(block);
    }
    // Two kept, which the teardown gives back to the heap.
    EXPECT_FALSE(pool.Free(in_use[3]));
    EXPECT_FALSE(pool.Free(in_use[4]));
    in_use.resize(3);
  }
  for (int i = 0; i < 3; ++i) {
    for (uint32_t j = 0; j < kBlockSize; ++j) ASSERT_EQ(in_use[i][j], 0x30 + i);
    process.Free(in_use[i]);
  }
}

// The operations sit in the vtable in this order: destructor, SetDepth,
// Trim, Alloc, Free. Our compilers follow the Itanium C++ ABI, which gives
// a virtual destructor two entries (complete and deleting), so slot n > 0 is
// entry n + 1 and the deleting destructor is entry 1.
constexpr int kDestructorEntries = 2;

template <typename Fn>
Fn VtableEntry(CMemoryPool* pool, int index) {
  void** vtable;
  std::memcpy(&vtable, static_cast<const void*>(pool), sizeof(vtable));
  Fn fn;
  std::memcpy(&fn, &vtable[index], sizeof(fn));
  return fn;
}

template <typename Fn>
Fn Slot(CMemoryPool* pool, int slot) {
  return VtableEntry<Fn>(pool, kDestructorEntries - 1 + slot);
}

TEST(MemoryPoolTest, VirtualOperationsStandInSlotOrder) {
  CMemoryPool pool(kBlockSize, 0);
  auto set_depth = Slot<void (*)(CMemoryPool*, uint16_t)>(&pool, 1);
  auto trim = Slot<void (*)(CMemoryPool*)>(&pool, 2);
  auto alloc = Slot<void* (*)(CMemoryPool*, int32_t*)>(&pool, 3);
  auto free_block = Slot<bool (*)(CMemoryPool*, void*)>(&pool, 4);

  int32_t fresh = 0;
  void* a = alloc(&pool, &fresh);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(fresh, 1);
  EXPECT_TRUE(free_block(&pool, a)) << "depth 0 keeps nothing";

  set_depth(&pool, 1);
  a = pool.Alloc(nullptr);
  void* b = pool.Alloc(nullptr);
  EXPECT_FALSE(free_block(&pool, a));
  EXPECT_TRUE(pool.Free(b));

  fresh = 0;
  EXPECT_EQ(alloc(&pool, &fresh), a);
  EXPECT_EQ(fresh, 0);
  EXPECT_FALSE(pool.Free(a));
  trim(&pool);
  fresh = 0;
  void* c = pool.Alloc(&fresh);
  EXPECT_EQ(fresh, 1) << "slot 2 should have emptied the free list";
  pool.Free(c);

  auto* owned = new CMemoryPool(kBlockSize, 4);
  owned->Free(owned->Alloc(nullptr));
  VtableEntry<void (*)(CMemoryPool*)>(owned, kDestructorEntries - 1)(owned);  // deletes it
}

// Several threads take and give back blocks at once. A block handed to two
// threads at a time shows as a broken pattern; the fresh flags and the
// results of Free account for every block that left the heap.
// Threads that each take a few blocks, fill them with a pattern of their
// own, check it and give the blocks back, for a bounded time; with `trim`,
// one more thread trims the pool all along. Returns the blocks found broken
// (null or overwritten) and counts fresh and returned blocks.
int HammerPool(CMemoryPool& pool, bool trim, int64_t* fresh_count, int64_t* returned_count) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  constexpr int kHeld = 3;
  std::atomic<int64_t> fresh_blocks{0};
  std::atomic<int64_t> returned_blocks{0};
  std::atomic<int> broken{0};
  std::atomic<bool> done{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  std::thread trimmer;
  if (trim) {
    trimmer = std::thread([&] {
      while (!done.load()) {
        pool.Trim();
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (std::chrono::steady_clock::now() > deadline) break;
        uint8_t* held[kHeld];
        const auto pattern = static_cast<uint8_t>(t * 64 + round % 61 + 1);
        for (auto& block : held) {
          int32_t fresh = 0;
          block = static_cast<uint8_t*>(pool.Alloc(&fresh));
          if (fresh == 1) fresh_blocks.fetch_add(1);
          if (block == nullptr) {
            broken.fetch_add(1);
            return;
          }
          std::memset(block, pattern, kBlockSize);
        }
        if (round % 97 == 0) std::this_thread::yield();
        for (auto* block : held) {
          for (uint32_t i = 0; i < kBlockSize; ++i) {
            if (block[i] != pattern) {
              broken.fetch_add(1);
              break;
            }
          }
          if (pool.Free(block)) returned_blocks.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done.store(true);
  if (trimmer.joinable()) trimmer.join();
  *fresh_count = fresh_blocks.load();
  *returned_count = returned_blocks.load();
  return broken.load();
}

TEST(MemoryPoolTest, ConcurrentAllocAndFree) {
  constexpr int kThreads = 4;
  constexpr uint16_t kDepth = 8;
  CMemoryPool pool(kBlockSize, kDepth);
  int64_t fresh_blocks = 0;
  int64_t returned_blocks = 0;
  ASSERT_EQ(HammerPool(pool, false, &fresh_blocks, &returned_blocks), 0);

  // Quiet now: everything out of the heap is on the free list, which may
  // stand a few above the depth because Free's check races with pushes.
  std::vector<void*> drained;
  for (;;) {
    int32_t fresh = 0;
    void* block = pool.Alloc(&fresh);
    ASSERT_NE(block, nullptr);
    if (fresh == 1) {
      pool.Free(block);
      break;
    }
    drained.push_back(block);
    ASSERT_LE(drained.size(), size_t{kDepth + kThreads});
  }
  EXPECT_EQ(fresh_blocks - returned_blocks, static_cast<int64_t>(drained.size()));
  for (void* block : drained) pool.Free(block);
}

// Trim may run while other threads take and give back blocks: no block is
// lost to two holders, and once quiet a trim leaves nothing kept.
TEST(MemoryPoolTest, TrimAlongsideAllocAndFree) {
  CMemoryPool pool(kBlockSize, 8);
  int64_t fresh_blocks = 0;
  int64_t returned_blocks = 0;
  ASSERT_EQ(HammerPool(pool, true, &fresh_blocks, &returned_blocks), 0);
  pool.Trim();
  int32_t fresh = 0;
  void* block = pool.Alloc(&fresh);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(fresh, 1);
  pool.Free(block);
}

}  // namespace
}  // namespace tarnwick::channel

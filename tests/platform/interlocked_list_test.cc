/*
 * Tests a linked list that many threads may push to and pop from at once, where callers supply the
 * entries and the list only links them. Single-threaded cases fix the contract first: Push returns
 * the entry that was on top before, Pop returns the newest, and Flush detaches the whole chain,
 * newest first. The threaded case then keeps a fixed set of ids moving between the list and the
 * threads, replacing some blocks on the way. Once the threads are joined, a flush must yield each
 * id exactly once.
 */
#include "platform/interlocked_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/heap.h"
#include "platform/thread.h"

namespace tarnwick::platform {
namespace {

// The entry must stay the first member, because AsItem turns a pointer to it straight into a
// pointer to the Item.
struct Item {
  ListEntry entry;
  uint32_t id;
  // 0 while the item is on the list, 1 while a thread holds it.
  std::atomic<int> held;
};

Item* AsItem(ListEntry* entry) { return reinterpret_cast<Item*>(entry); }

TEST(InterlockedListTest, IsLifoAndCountsItsDepth) {
  InterlockedList list;
  ListEntry entries[3];
  EXPECT_EQ(list.Depth(), 0);
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Push(&entries[0]), nullptr);
  EXPECT_EQ(list.Push(&entries[1]), &entries[0]);
  EXPECT_EQ(list.Push(&entries[2]), &entries[1]);
  EXPECT_EQ(list.Depth(), 3);
  EXPECT_EQ(list.Pop(), &entries[2]);
  EXPECT_EQ(list.Depth(), 2);
  EXPECT_EQ(list.Pop(), &entries[1]);
  EXPECT_EQ(list.Pop(), &entries[0]);
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Depth(), 0);
}

TEST(InterlockedListTest, FlushTakesTheWholeChain) {
  InterlockedList list;
  EXPECT_EQ(list.Flush(), nullptr);
  constexpr int kCount = 1000;
  std::vector<ListEntry> entries(kCount);
  for (auto& entry : entries) list.Push(&entry);
  EXPECT_EQ(list.Depth(), kCount);

  ListEntry* chain = list.Flush();
  EXPECT_EQ(list.Depth(), 0);
  EXPECT_EQ(list.Pop(), nullptr);
  // Entries went in from 0 to 999, so the chain runs from 999 down to 0. The index ends at -1 only
  // if exactly 1000 entries were walked.
  int index = kCount - 1;
  for (ListEntry* entry = chain; entry != nullptr; entry = entry->next, --index) {
    ASSERT_GE(index, 0);
    EXPECT_EQ(entry, &entries[index]);
  }
  EXPECT_EQ(index, -1);

  // The list works on after a flush.
  list.Push(&entries[0]);
  EXPECT_EQ(list.Depth(), 1);
  EXPECT_EQ(list.Pop(), &entries[0]);
}

// Threads pop entries, sometimes free them to the heap and allocate new ones
// in their place, and push them back. The stale reads this provokes in Pop
// must be harmless, and no entry may be lost or handed out twice.
TEST(InterlockedListTest, ManyThreadsLoseAndDoubleNothing) {
  constexpr int kThreads = 8;
  constexpr uint32_t kItems = 256;
  constexpr int kRounds = 20000;
  Heap heap = Heap::CreatePrivate(1 << 20);
  ASSERT_TRUE(heap);
  InterlockedList list;
  auto new_item = [&](uint32_t id) {
    void* block = heap.Allocate(sizeof(Item));
    return block == nullptr ? nullptr : new (block) Item{{nullptr}, id, {0}};
  };
  for (uint32_t id = 0; id < kItems; ++id) {
    Item* item = new_item(id);
    ASSERT_NE(item, nullptr);
    list.Push(&item->entry);
  }

  std::atomic<bool> doubled{false};
  std::atomic<bool> failed{false};
  std::vector<Thread> threads(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(threads[t].Start([&, t] {
                uint32_t random = 12345u + static_cast<uint32_t>(t);
                Item* held[4];
                for (int round = 0; round < kRounds; ++round) {
                  random = random * 1103515245u + 12345u;
                  // Gives 1 to 4, which is the size of `held`.
                  int count = 1 + static_cast<int>((random >> 16) % 4);
                  int got = 0;
                  for (; got < count; ++got) {
                    ListEntry* entry = list.Pop();
                    if (entry == nullptr) break;
                    held[got] = AsItem(entry);
                    // The old value is nonzero only if another thread popped this item and has not
                    // yet given it up.
                    if (held[got]->held.exchange(1) != 0) doubled = true;
                  }
                  for (int i = 0; i < got; ++i) {
                    Item* item = held[i];
                    // Must be cleared before the push, or the next thread to pop the item would
                    // report it as doubled.
                    item->held = 0;
                    // The sums for one round are consecutive, so at most one of its four items is
                    // replaced. If the shifted number leaves 6 modulo 8, that is the item at i =
                    // 2.
                    if (((random >> 8) + static_cast<uint32_t>(i)) % 8 == 0) {
                      // Read before the block is freed. The replacement takes over the id, which
                      // keeps the final count at one per id.
                      uint32_t id = item->id;
                      item->~Item();
                      heap.Free(item);
                      item = new_item(id);
                      if (item == nullptr) {
                        failed = true;
                        return;
                      }
                    }
                    list.Push(&item->entry);
                  }
                }
              }),
              kErrorSuccess);
  }
  for (auto& thread : threads) thread.Join();
  EXPECT_FALSE(doubled);
  // A thread that failed returned with items still in its hands, so the counts below would mean
  // nothing.
  ASSERT_FALSE(failed);
  EXPECT_EQ(list.Depth(), kItems);

  std::vector<int> seen(kItems, 0);
  uint32_t length = 0;
  // Bounded, in case a lost update left a cycle.
  for (ListEntry* entry = list.Flush(); entry != nullptr && length <= kItems;
       entry = entry->next) {
    ++length;
    // Also keeps the index into `seen` in range.
    ASSERT_LT(AsItem(entry)->id, kItems);
    ++seen[AsItem(entry)->id];
  }
  EXPECT_EQ(length, kItems);
  for (uint32_t id = 0; id < kItems; ++id) EXPECT_EQ(seen[id], 1) << "id " << id;
  heap.Destroy();
}

}  // namespace
}  // namespace tarnwick::platform

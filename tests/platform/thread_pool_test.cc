#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"
#include "support/eventually.h"

namespace tarnwick::platform {

using test::Eventually;

namespace {

// Items that each block until all of them have started: they can only finish
// if the pool runs them all at once, growing while its threads block. An
// item's last touch of the state is its count in `finished`.
struct Rendezvous {
  struct Slot {
    Rendezvous* owner;
    std::atomic<int> runs{0};
  };

  explicit Rendezvous(int count) : count(count), slots(count) {
    for (Slot& slot : slots) slot.owner = this;
  }

  static void Item(void* context) {
    auto* slot = static_cast<Slot*>(context);
    Rendezvous* self = slot->owner;
    slot->runs.fetch_add(1);
    if (self->started.fetch_add(1) + 1 == self->count) self->all_started.Set();
    if (self->all_started.Wait(10000) == WaitResult::kSignaled) self->met.fetch_add(1);
    self->finished.fetch_add(1);
  }

  const int count;
  std::vector<Slot> slots;
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  std::atomic<int> finished{0};
  Event all_started{EventReset::kManual};
};

TEST(ThreadPoolTest, PoolGrowsWhileItsThreadsBlock) {
  constexpr int kItems = 64;
  // Twice: the second round also runs on threads the first one left idle.
  for (int round = 0; round < 2; ++round) {
    auto* rendezvous = new Rendezvous(kItems);
    for (Rendezvous::Slot& slot : rendezvous->slots) {
      ASSERT_EQ(QueueLongWorkItem(&Rendezvous::Item, &slot), kErrorSuccess);
    }
    // On failure the state is left alive: items may still be running.
    ASSERT_TRUE(Eventually([&] { return rendezvous->finished == kItems; }, std::chrono::seconds(30)))
        << "finished " << rendezvous->finished;
    EXPECT_EQ(rendezvous->met, kItems);
    for (Rendezvous::Slot& slot : rendezvous->slots) EXPECT_EQ(slot.runs, 1);
    delete rendezvous;
  }
}

}  // namespace
}  // namespace tarnwick::platform

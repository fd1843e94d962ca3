// DelayedPromotions: the promotions that demand reads have put off (see
// promotion_delay.h), each waiting on a timer of one I/O context.
//
// Schedule takes the caller's references on `count` blocks of one provider,
// each with the steady time (SteadyMicros) from which it may be promoted,
// and a copy of the read parameters the promotion fetches are sent with.
// When a block's time comes and it is still pending, it is promoted
// (CDataProvider::PromoteBlocks, on the I/O thread); a block that has left
// the pending state by then is let go. Blocks of one schedule that are not
// due yet wait for the timer again. No thread sleeps and none polls.
//
// AbandonAll drops every reference still held and refuses later schedules;
// the plug-in object's teardown calls it once the I/O threads have ended
// (their timers never run after that). A schedule that is refused gives the
// blocks' references back at once. Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/io_context.hpp>

#include "cache/cache_block.h"

namespace tarnwick::cache {

class DelayedPromotions : public std::enable_shared_from_this<DelayedPromotions> {
 public:
  explicit DelayedPromotions(boost::asio::io_context& context) : context_(context) {}
  DelayedPromotions(const DelayedPromotions&) = delete;
  DelayedPromotions& operator=(const DelayedPromotions&) = delete;

  // False (the references dropped) when abandoned already or out of memory.
  bool Schedule(CacheBlock* const* blocks, const int64_t* due_us, uint32_t count,
                const uint8_t* params);
  void AbandonAll();
  // Schedules whose timers have not ended yet.
  size_t waiting();

 private:
  struct Entry;
  void Arm(const std::shared_ptr<Entry>& entry);
  void Fire(const std::shared_ptr<Entry>& entry);

  boost::asio::io_context& context_;
  std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Entry>> entries_;  // guarded by mutex_
  bool abandoned_ = false;                              // guarded by mutex_
};

}  // namespace tarnwick::cache

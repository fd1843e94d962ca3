#include "cache/delayed_promotions.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "cache/data_provider.h"
#include "cache/promotion_delay.h"

namespace tarnwick::cache {

struct DelayedPromotions::Entry {
  explicit Entry(boost::asio::io_context& context) : timer(context) {}
  boost::asio::steady_timer timer;
  CDataProvider* provider = nullptr;
  std::vector<CacheBlock*> blocks;  // one reference each
  std::vector<int64_t> due_us;
  std::vector<uint8_t> params;      // as long as its first byte says
};

bool DelayedPromotions::Schedule(CacheBlock* const* blocks, const int64_t* due_us,
                                 uint32_t count, const uint8_t* params) {
  std::shared_ptr<Entry> entry;
  try {
    entry = std::make_shared<Entry>(context_);
    entry->provider = blocks[0]->owner;
    entry->blocks.assign(blocks, blocks + count);
    entry->due_us.assign(due_us, due_us + count);
    entry->params.assign(params, params + params[0]);
  } catch (const std::bad_alloc&) {
    for (uint32_t i = 0; i < count; ++i) DropBlockRef(blocks[i]);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!abandoned_) {
      entries_.insert(entry);
      // Armed under the lock: AbandonAll must not find it half made.
      Arm(entry);
      return true;
    }
  }
  for (CacheBlock* block : entry->blocks) DropBlockRef(block);
  return false;
}

void DelayedPromotions::Arm(const std::shared_ptr<Entry>& entry) {
  const int64_t due = *std::min_element(entry->due_us.begin(), entry->due_us.end());
  const int64_t wait_us = std::max<int64_t>(0, due - SteadyMicros());
  entry->timer.expires_after(std::chrono::microseconds(wait_us));
  std::weak_ptr<DelayedPromotions> owner = weak_from_this();
  entry->timer.async_wait([owner, entry](const boost::system::error_code& error) {
    if (error) return;
    if (auto self = owner.lock()) self->Fire(entry);
  });
}

void DelayedPromotions::Fire(const std::shared_ptr<Entry>& entry) {
  std::vector<CacheBlock*> now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (abandoned_ || entries_.count(entry) == 0) return;
    const int64_t at = SteadyMicros();
    size_t kept = 0;
    for (size_t i = 0; i < entry->blocks.size(); ++i) {
      CacheBlock* block = entry->blocks[i];
      const bool pending = block->state.load(std::memory_order_acquire) == kBlockPending;
      if (pending && entry->due_us[i] > at) {
        entry->blocks[kept] = block;
        entry->due_us[kept] = entry->due_us[i];
        ++kept;
      } else {
        // Promoted below when still pending, otherwise let go.
        now.push_back(block);
      }
    }
    entry->blocks.resize(kept);
    entry->due_us.resize(kept);
    if (kept != 0) {
      Arm(entry);
    } else {
      entries_.erase(entry);
    }
  }
  // Outside the lock: sending may complete a fetch here.
  if (now.empty()) return;
  entry->provider->PromoteBlocks(now.data(), static_cast<uint32_t>(now.size()),
                                 entry->params.data());
}

void DelayedPromotions::AbandonAll() {
  std::unordered_set<std::shared_ptr<Entry>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
    left.swap(entries_);
  }
  // The timers go with the I/O context; their handlers find nothing to do.
  for (const auto& entry : left) {
    for (CacheBlock* block : entry->blocks) DropBlockRef(block);
    entry->blocks.clear();
  }
}

size_t DelayedPromotions::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace tarnwick::cache

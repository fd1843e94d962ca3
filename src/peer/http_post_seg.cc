/*
 * Sends a run of blocks over one connection, one operation per OnNext: each write or pause started
 * here brings the next OnNext when it completes. The state between calls is step_, which picks the
 * block and the half of it that is due, and pauses_, the waiting already spent on that block. When
 * step_ has passed the last block, OnNext starts nothing more, so the connection runs out of work
 * and goes away, and this object with it.
 */
#include "peer/http_post_seg.h"

#include <algorithm>

#include "cache/cache_block.h"
#include "cache/cache_timings.h"
#include "cache/data_provider.h"
#include "log/logger.h"
#include "log/messages.h"
#include "peer/open_pushes.h"
#include "platform/thread.h"

namespace tarnwick::peer {

httpPostSeg::httpPostSeg(cache::CDataProvider* provider, cache::CacheBlock* const* blocks,
                         uint32_t count, std::shared_ptr<OpenPushes> pushes, log::Logger* logger)
    : provider_(provider),
      count_(std::min(count, kMaxBlocksPerPush)),
      request_(provider->descriptor_bytes()),
      pushes_(std::move(pushes)),
      logger_(logger) {
  provider_->AddRef();
  std::copy(blocks, blocks + count_, blocks_);

  // WaitBlock's pauses: the spins, then each wait of block_wait_ms as timer
  // steps that add up to it.
  const cache::CacheTimings& timings = provider->cache().timings();
  // A configured wait of 0 counts as 1 ms, which keeps pause_ms_ above 0 for the division below.
  const uint32_t wait_ms = std::max<uint32_t>(timings.block_wait_ms, 1);
  pause_ms_ = std::min(wait_ms, kPendingCheckStepMs);
  const uint32_t steps_per_wait = (wait_ms + pause_ms_ - 1) / pause_ms_;
  // Capped at the total, so that the subtraction below cannot wrap.
  spin_pauses_ = std::min(timings.block_spin_pauses, timings.block_wait_pauses);
  // With 100 pauses of 100 ms, 20 of them spins, and steps of 50 ms, each real wait takes 2 steps:
  // 20 + 80 * 2 = 180.
  all_pauses_ = spin_pauses_ + (timings.block_wait_pauses - spin_pauses_) * steps_per_wait;
}

httpPostSeg::~httpPostSeg() {
  // Leave first: an AbandonAll under way finishes before the pins go here.
  if (entered_) pushes_->Leave(this);
  ReleasePins();
}

bool httpPostSeg::Enter() {
  entered_ = pushes_->TryEnter(this);
  return entered_;
}

void httpPostSeg::ReleasePins() {
  // The exchange lets one caller through, so the destructor gives nothing back a second time after
  // AbandonAll.
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  for (uint32_t i = 0; i < count_; ++i) cache::DropBlockRef(blocks_[i]);
  provider_->Release();
}

void httpPostSeg::OnError(const char* step, uint32_t code, const char* message) {
  logger_->Print(log::kLevelError, log::msg::kPushFailed, step, code, message);
}

void httpPostSeg::OnNext(http_post* post, uint32_t) {
  // Once the pins are given back, the block pointers may no longer be followed.
  if (released_.load(std::memory_order_acquire)) return;
  while (step_ / 2 < count_) {
    const uint32_t b = step_;
    cache::CacheBlock* block = blocks_[b / 2];
    if (b % 2 == 1) {
      // Ready: its state and data no longer change.
      step_ = b + 1;
      post->WriteBuffer(block->data.load(std::memory_order_acquire),
                        static_cast<size_t>(block->state.load(std::memory_order_acquire)));
      // Asked for without waiting for the write, whose completion moves on to the next block while
      // this answer may still be due.
      post->ReadResponse();
      return;
    }

    request_.SetOffset(static_cast<uint64_t>(block->offset));
    int32_t state = block->state.load(std::memory_order_acquire);
    while (state == cache::kBlockPending && pauses_ < spin_pauses_) {
      ++pauses_;
      platform::CpuPause();
      state = block->state.load(std::memory_order_acquire);
    }
    // step_ stays as it is, so the OnNext after the timer checks the same block again.
    if (state == cache::kBlockPending && pauses_ < all_pauses_) {
      ++pauses_;
      post->Pause(std::chrono::milliseconds(pause_ms_));
      return;
    }
    // The next block starts with a full allowance of its own.
    pauses_ = 0;
    // A state of 0 or more is the number of bytes in the block; pending and failed are negative.
    if (state >= 0) {
      request_.SetLength(static_cast<uint32_t>(state));
      step_ = b + 1;
      // request_ must not change during this write; it is next touched after the data write that
      // follows has completed.
      post->WriteBuffer(request_.data(), request_.size());
      return;
    }
    // Failed, or still pending after the last wait: skipped.
    step_ = b + 2;
  }
}

void httpPostSeg::OnResponse(http_post*, uint32_t) {
  // The peer's answer says nothing the push acts on.
}

}  // namespace tarnwick::peer

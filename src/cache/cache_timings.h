// The block cache's fixed timings and counts, in one place. Production uses
// the defaults; tests may construct the cache with shorter ones.
#pragma once

#include <cstdint>

#include "cache/promotion_delay.h"

namespace tarnwick::cache {

struct CacheTimings {
  // WaitBlock: the first checks of a pending block only spin; the later ones
  // wait on the owner's change event, and it gives up after the last pause.
  uint32_t block_spin_pauses = 30;
  uint32_t block_wait_pauses = 600;
  uint32_t block_wait_ms = 500;
  // AllocBlockBuffer: attempts, and the sleep after a failed one.
  uint32_t buffer_attempts = 3;
  uint32_t buffer_retry_ms = 500;
  // The aging thread: how long it sleeps between sweeps, and how long a
  // listed block may stay unused before a sweep takes it.
  uint32_t aging_period_ms = 900000;
  uint64_t idle_age_ms = 1800000;
  // The teardown re-checks this often whether the aging thread has ended.
  uint32_t aging_end_poll_ms = 500;
  // When a demand read fetches again a block read-ahead still fetches.
  PromotionRule promotion;
};

}  // namespace tarnwick::cache

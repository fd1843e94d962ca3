// DemandTimes: how long this host's reads take when they must come from the
// data server, and how long a read may therefore wait for peers instead.
//
// Record gets the time from a read's call to its completion, for reads of
// blocks the host had not seen arrive (cache misses, as far as the host
// knows: BlockTally). Recent is a moving average (each new time weighs
// 1/8), starting at kInitialDemand. WaitBound is what a read may be held
// for blocks that peers were asked for: kWaitFactor times Recent, at least
// kWaitFloor (a pull, a peer's look-up and one push of 8 blocks across a
// café's LAN) and at most kWaitCeiling (past that a slow server beats
// waiting on a peer that has not answered). Thread-safe, lock-free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnwick::host {

inline constexpr std::chrono::microseconds kInitialDemand{25000};
inline constexpr int64_t kWaitFactor = 4;
inline constexpr std::chrono::milliseconds kWaitFloor{30};
inline constexpr std::chrono::milliseconds kWaitCeiling{500};

class DemandTimes {
 public:
  DemandTimes() = default;
  DemandTimes(const DemandTimes&) = delete;
  DemandTimes& operator=(const DemandTimes&) = delete;

  void Record(std::chrono::microseconds elapsed);
  std::chrono::microseconds Recent() const;
  std::chrono::milliseconds WaitBound() const;

 private:
  std::atomic<int64_t> average_us_{kInitialDemand.count()};
};

}  // namespace tarnwick::host

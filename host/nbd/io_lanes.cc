#include "host/nbd/io_lanes.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace tarnwick::host::nbd {

namespace {

// The lane thread running on this thread, if any.
thread_local std::atomic<uint64_t>* current_reads = nullptr;

// How often the watchdog looks while reads run, and while none has run
// since its last look.
constexpr std::chrono::milliseconds kBusyLook{1};
constexpr std::chrono::milliseconds kIdleLook{10};
// A helper with nothing to run looks this often whether it may leave.
constexpr std::chrono::milliseconds kHelperLook{10};

}  // namespace

IoLanes::ReadScope::ReadScope() : reads_(current_reads) {
  if (reads_ != nullptr) reads_->fetch_add(1, std::memory_order_relaxed);
}

IoLanes::ReadScope::~ReadScope() {
  if (reads_ != nullptr) reads_->fetch_add(1, std::memory_order_relaxed);
}

IoLanes::IoLanes(unsigned lanes, unsigned max_helpers) : max_helpers_(max_helpers) {
  lanes = std::max(lanes, 1u);
  for (unsigned i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
}

IoLanes::~IoLanes() { Stop(); }

void IoLanes::Start() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (started_ || stopping_) return;
    started_ = true;
  }
  for (auto& lane : lanes_) {
    std::lock_guard<std::mutex> lock(lane->mutex);
    auto runner = std::make_unique<Runner>();
    Runner* raw = runner.get();
    Lane* lane_raw = lane.get();
    runner->thread = std::thread([this, lane_raw, raw] { RunPrimary(lane_raw, raw); });
    lane->runners.push_back(std::move(runner));
  }
  watchdog_ = std::thread([this] { Watch(); });
}

void IoLanes::Stop() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  watch_wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& lane : lanes_) lane->work.reset();
  // No helper is added any more; those running leave once their lane is
  // out of work.
  for (auto& lane : lanes_) {
    std::vector<std::unique_ptr<Runner>> runners;
    {
      std::lock_guard<std::mutex> lock(lane->mutex);
      runners.swap(lane->runners);
    }
    for (auto& runner : runners) runner->thread.join();
  }
}

boost::asio::io_context& IoLanes::Next() {
  const unsigned index = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
  return lanes_[index]->context;
}

void IoLanes::RunPrimary(Lane* lane, Runner* runner) {
  current_reads = &runner->reads;
  lane->context.run();
  current_reads = nullptr;
  runner->finished.store(true, std::memory_order_release);
}

void IoLanes::RunHelper(Lane* lane, Runner* runner) {
  current_reads = &runner->reads;
  // Blocked reads come in runs (a cold stream waits for fetch after
  // fetch): a helper stays while it finds work, and leaves once it has been
  // idle for a look with another thread of its lane free.
  while (!lane->context.stopped()) {
    if (lane->context.run_one_for(kHelperLook) == 0 && OtherIsFree(lane, runner)) break;
  }
  current_reads = nullptr;
  // What this thread's last handler queued waits for a thread of the lane
  // without waking one (a lane expects to be run by one thread): this post
  // from outside the lane wakes its thread.
  if (!lane->context.stopped()) boost::asio::post(lane->context, [] {});
  helpers_.fetch_sub(1, std::memory_order_relaxed);
  runner->finished.store(true, std::memory_order_release);
}

bool IoLanes::OtherIsFree(Lane* lane, const Runner* self) {
  std::lock_guard<std::mutex> lock(lane->mutex);
  for (const auto& runner : lane->runners) {
    if (runner.get() == self || runner->finished.load(std::memory_order_acquire)) continue;
    if ((runner->reads.load(std::memory_order_relaxed) & 1) == 0) return true;
  }
  return false;
}

void IoLanes::Watch() {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  bool busy = false;
  while (!stopping_) {
    watch_wake_.wait_for(lock, busy ? kBusyLook : kIdleLook);
    if (stopping_) break;
    lock.unlock();
    busy = LookOnce();
    lock.lock();
  }
}

bool IoLanes::LookOnce() {
  bool busy = false;
  for (auto& lane : lanes_) {
    std::lock_guard<std::mutex> lock(lane->mutex);
    // Helpers that left are joined here, so their number stays small.
    for (auto it = lane->runners.begin(); it != lane->runners.end();) {
      if ((*it)->helper && (*it)->finished.load(std::memory_order_acquire)) {
        (*it)->thread.join();
        it = lane->runners.erase(it);
      } else {
        ++it;
      }
    }
    bool all_stuck = !lane->runners.empty();
    for (auto& runner : lane->runners) {
      if (runner->finished.load(std::memory_order_acquire)) continue;
      const uint64_t reads = runner->reads.load(std::memory_order_relaxed);
      // Inside the same read as at the last look: stuck for at least a look.
      const bool stuck = (reads & 1) != 0 && reads == runner->seen;
      if (reads != runner->seen || (reads & 1) != 0) busy = true;
      runner->seen = reads;
      if (!stuck) all_stuck = false;
    }
    if (!all_stuck || helpers_.load(std::memory_order_relaxed) >= max_helpers_) continue;
    helpers_.fetch_add(1, std::memory_order_relaxed);
    auto helper = std::make_unique<Runner>();
    helper->helper = true;
    Runner* raw = helper.get();
    Lane* lane_raw = lane.get();
    helper->thread = std::thread([this, lane_raw, raw] { RunHelper(lane_raw, raw); });
    lane->runners.push_back(std::move(helper));
  }
  return busy;
}

}  // namespace tarnwick::host::nbd

// OpenPushes: the pushes under way, at most kMaxOpenPushes at once.
//
// A push takes its place (TryEnter) before its offsets are marked served,
// and gives it back (Leave) when it is destroyed. A pull that finds no place
// pushes nothing for those blocks and leaves them to the peers behind it.
//
// The plug-in object's teardown, once no I/O thread runs any more, calls
// AbandonAll: every push still open gives back its pinned blocks and its
// provider at once, while the cache they go back to still exists. The pushes
// themselves are destroyed later, with the channel client's I/O context,
// and then release nothing twice.
//
// Shared (std::shared_ptr) by the plug-in object and every push, so that it
// outlives both. Thread-safe.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "platform/critical_section.h"
#include "platform/thread_annotations.h"

namespace tarnwick::peer {

class httpPostSeg;

class OpenPushes {
 public:
  explicit OpenPushes(size_t limit);
  OpenPushes(const OpenPushes&) = delete;
  OpenPushes& operator=(const OpenPushes&) = delete;

  // Counts `push` among the open ones; false when `limit` are open already.
  bool TryEnter(httpPostSeg* push);
  void Leave(httpPostSeg* push);
  void AbandonAll();

  size_t size();

 private:
  const size_t limit_;
  platform::CriticalSection lock_;
  std::unordered_set<httpPostSeg*> open_ TW_GUARDED_BY(lock_);
};

}  // namespace tarnwick::peer

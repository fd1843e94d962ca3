#include "peer/open_pushes.h"

#include "peer/http_post_seg.h"

namespace tarnwick::peer {

OpenPushes::OpenPushes(size_t limit) : limit_(limit) { open_.reserve(limit); }

bool OpenPushes::TryEnter(httpPostSeg* push) {
  platform::CriticalSectionLock lock(lock_);
  if (open_.size() >= limit_) return false;
  open_.insert(push);
  return true;
}

void OpenPushes::Leave(httpPostSeg* push) {
  platform::CriticalSectionLock lock(lock_);
  open_.erase(push);
}

void OpenPushes::AbandonAll() {
  // Under the lock: a push destroyed meanwhile waits in Leave until its pins
  // are given back here, and then gives back nothing.
  platform::CriticalSectionLock lock(lock_);
  for (httpPostSeg* push : open_) push->ReleasePins();
}

size_t OpenPushes::size() {
  platform::CriticalSectionLock lock(lock_);
  return open_.size();
}

}  // namespace tarnwick::peer

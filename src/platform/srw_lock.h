// A slim reader/writer lock: many readers or one writer (SRWLOCK). It is not
// re-entrant, and a reader may not upgrade to a writer.
#pragma once

#include "platform/thread_annotations.h"

namespace tarnwick::platform {

class TW_CAPABILITY("mutex") SrwLock {
 public:
  SrwLock();
  ~SrwLock();
  SrwLock(const SrwLock&) = delete;
  SrwLock& operator=(const SrwLock&) = delete;

  void LockExclusive() TW_ACQUIRE();
  void UnlockExclusive() TW_RELEASE();
  void LockShared() TW_ACQUIRE_SHARED();
  void UnlockShared() TW_RELEASE_SHARED();

 private:
  // Room for an SRWLOCK (one pointer) or a pthread rwlock (56 bytes).
  alignas(8) unsigned char storage_[64];
};

class TW_SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SrwLock& lock) TW_ACQUIRE(lock) : lock_(lock) { lock_.LockExclusive(); }
  ~ExclusiveLock() TW_RELEASE() { lock_.UnlockExclusive(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  SrwLock& lock_;
};

class TW_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SrwLock& lock) TW_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.LockShared(); }
  ~SharedLock() TW_RELEASE() { lock_.UnlockShared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SrwLock& lock_;
};

}  // namespace tarnwick::platform

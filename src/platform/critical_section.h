// A re-entrant lock: the thread that holds it may take it again, and must
// release it as often as it took it (CRITICAL_SECTION).
#pragma once

#include "platform/thread_annotations.h"

namespace tarnwick::platform {

class TW_CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Lock() TW_ACQUIRE();
  bool TryLock() TW_TRY_ACQUIRE(true);
  void Unlock() TW_RELEASE();

 private:
  // Room for a CRITICAL_SECTION (40 bytes on x64) or a recursive mutex.
  alignas(8) unsigned char storage_[48];
};

class TW_SCOPED_CAPABILITY CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& cs) TW_ACQUIRE(cs) : cs_(cs) { cs_.Lock(); }
  ~CriticalSectionLock() TW_RELEASE() { cs_.Unlock(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& cs_;
};

}  // namespace tarnwick::platform

// SrwLock on a pthread rwlock that prefers writers, so that a steady stream
// of readers cannot starve a writer.
#include "platform/srw_lock.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace tarnwick::platform {

static_assert(sizeof(pthread_rwlock_t) <= sizeof(SrwLock),
              "SrwLock storage too small for pthread_rwlock_t");
static_assert(alignof(pthread_rwlock_t) <= 8);

namespace {

pthread_rwlock_t* RwLock(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_rwlock_t*>(storage));
}

// A lock that cannot be set up or used is a broken process.
void Check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

SrwLock::SrwLock() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr));
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  Check(pthread_rwlock_init(new (storage_) pthread_rwlock_t, &attr));
  pthread_rwlockattr_destroy(&attr);
}

SrwLock::~SrwLock() { pthread_rwlock_destroy(RwLock(storage_)); }

void SrwLock::LockExclusive() { Check(pthread_rwlock_wrlock(RwLock(storage_))); }

void SrwLock::UnlockExclusive() { Check(pthread_rwlock_unlock(RwLock(storage_))); }

void SrwLock::LockShared() { Check(pthread_rwlock_rdlock(RwLock(storage_))); }

void SrwLock::UnlockShared() { Check(pthread_rwlock_unlock(RwLock(storage_))); }

}  // namespace tarnwick::platform

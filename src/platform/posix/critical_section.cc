// CriticalSection on a recursive pthread mutex.
#include "platform/critical_section.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace tarnwick::platform {

static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection),
              "CriticalSection storage too small for pthread_mutex_t");
static_assert(alignof(pthread_mutex_t) <= 8);

namespace {

pthread_mutex_t* Mutex(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

// A lock that cannot be set up or used is a broken process; there is no
// caller that could recover.
void Check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

CriticalSection::CriticalSection() {
  pthread_mutexattr_t attr;
  Check(pthread_mutexattr_init(&attr));
  Check(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
  Check(pthread_mutex_init(new (storage_) pthread_mutex_t, &attr));
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(Mutex(storage_)); }

void CriticalSection::Lock() { Check(pthread_mutex_lock(Mutex(storage_))); }

bool CriticalSection::TryLock() { return pthread_mutex_trylock(Mutex(storage_)) == 0; }

void CriticalSection::Unlock() { Check(pthread_mutex_unlock(Mutex(storage_))); }

}  // namespace tarnwick::platform

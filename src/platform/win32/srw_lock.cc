// SrwLock on a Win32 SRWLOCK kept in the object.
#include "platform/srw_lock.h"

#include <windows.h>

#include <new>

namespace tarnwick::platform {

static_assert(sizeof(SRWLOCK) <= sizeof(SrwLock), "SrwLock storage too small for SRWLOCK");
static_assert(alignof(SRWLOCK) <= 8);

namespace {

SRWLOCK* Lock(unsigned char* storage) { return std::launder(reinterpret_cast<SRWLOCK*>(storage)); }

}  // namespace

SrwLock::SrwLock() { InitializeSRWLock(new (storage_) SRWLOCK); }

// An SRWLOCK needs no clean-up.
SrwLock::~SrwLock() = default;

void SrwLock::LockExclusive() { AcquireSRWLockExclusive(Lock(storage_)); }

void SrwLock::UnlockExclusive() { ReleaseSRWLockExclusive(Lock(storage_)); }

void SrwLock::LockShared() { AcquireSRWLockShared(Lock(storage_)); }

void SrwLock::UnlockShared() { ReleaseSRWLockShared(Lock(storage_)); }

}  // namespace tarnwick::platform

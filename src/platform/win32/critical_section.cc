// CriticalSection on a Win32 CRITICAL_SECTION kept in the object.
#include "platform/critical_section.h"

#include <windows.h>

#include <new>

namespace tarnwick::platform {

// The section is built inside storage_, so a larger one would overwrite whatever follows the
// object.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection),
              "CriticalSection storage too small for CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= 8);

namespace {

CRITICAL_SECTION* Section(unsigned char* storage) {
  // storage_ is declared as bytes; launder yields a valid pointer to the CRITICAL_SECTION that the
  // constructor placed there.
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

CriticalSection::~CriticalSection() { DeleteCriticalSection(Section(storage_)); }

void CriticalSection::Lock() { EnterCriticalSection(Section(storage_)); }

// Never waits. It also succeeds when the calling thread already owns the section, and each success
// needs its own Unlock.
bool CriticalSection::TryLock() { return TryEnterCriticalSection(Section(storage_)) != 0; }

void CriticalSection::Unlock() { LeaveCriticalSection(Section(storage_)); }

}  // namespace tarnwick::platform

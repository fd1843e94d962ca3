// What the process uses, from the Windows process and tool-help calls.
#include "platform/process_usage.h"

#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

namespace tarnwick::platform {

namespace {

std::optional<uint64_t> Threads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  uint64_t count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  if (count == 0) return std::nullopt;
  return count;
}

}  // namespace

ProcessUsage CurrentProcessUsage() {
  ProcessUsage usage;
  PROCESS_MEMORY_COUNTERS counters;
  counters.cb = sizeof counters;
  // K32GetProcessMemoryInfo lives in kernel32: no psapi library to link.
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    usage.resident_bytes = counters.WorkingSetSize;
  }
  usage.threads = Threads();
  DWORD handles = 0;
  // A process always holds some handles: a count of 0 (as wine gives) says
  // nothing.
  if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles != 0) {
    usage.descriptors = handles;
  }
  return usage;
}

}  // namespace tarnwick::platform

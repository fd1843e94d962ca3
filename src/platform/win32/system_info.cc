// Facts about the process and the machine, on Windows.
#include "platform/system_info.h"

#include <windows.h>

#include <vector>

namespace tarnwick::platform {

std::string ExecutablePath(size_t capacity) {
  if (capacity == 0) return std::string();
  std::vector<char> buffer(capacity);
  DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(capacity));
  if (n == 0) return std::string();
  // A path cut short fills the buffer and ends with its zero.
  if (n >= capacity) n = static_cast<DWORD>(capacity - 1);
  return std::string(buffer.data(), n);
}

std::string ComputerName() {
  char buffer[16] = {};
  DWORD size = sizeof(buffer);
  if (!GetComputerNameA(buffer, &size)) return std::string();
  return std::string(buffer, size);
}

std::optional<uint64_t> TotalPhysicalMemory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return status.ullTotalPhys;
}

}  // namespace tarnwick::platform

// INI files on Windows: the system's private-profile reader.
#include "platform/profile.h"

#include <windows.h>

#include <limits>
#include <vector>

namespace tarnwick::platform {

uint32_t ReadProfileInt(const char* section, const char* key, int32_t default_value,
                        const char* path) {
  // The default comes back converted to unsigned: -1 is returned as 4294967295.
  return GetPrivateProfileIntA(section, key, default_value, path);
}

std::string ReadProfileString(const char* section, const char* key, const char* default_value,
                              size_t capacity, const char* path) {
  // The capacity includes the closing zero and has to fit the DWORD passed below.
  if (capacity == 0 || capacity > std::numeric_limits<DWORD>::max()) return std::string();
  std::vector<char> buffer(capacity);
  DWORD n = GetPrivateProfileStringA(section, key, default_value, buffer.data(),
                                     static_cast<DWORD>(capacity), path);
  // Keeps the length within the buffer, short of its closing zero. With capacity 4, the value
  // "abcdef" comes back as "abc".
  if (n >= capacity) n = static_cast<DWORD>(capacity - 1);
  return std::string(buffer.data(), n);
}

}  // namespace tarnwick::platform

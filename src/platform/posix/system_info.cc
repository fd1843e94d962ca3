// Facts about the process and the machine, on Linux.
#include "platform/system_info.h"

#include <limits.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>

namespace tarnwick::platform {

namespace {

// MAX_COMPUTERNAME_LENGTH: what a 16-byte buffer holds before its zero.
constexpr size_t kMaxComputerName = 15;

}  // namespace

std::string ExecutablePath(size_t capacity) {
  if (capacity == 0) return std::string();
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (n <= 0) return std::string();
  size_t length = static_cast<size_t>(n);
  // GetModuleFileNameA keeps room for the terminating zero.
  if (length > capacity - 1) length = capacity - 1;
  return std::string(buffer, length);
}

std::string ComputerName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) return std::string();
  std::string name;
  for (const char* p = host; *p != '\0' && *p != '.' && name.size() < kMaxComputerName; ++p) {
    name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  }
  return name;
}

std::optional<uint64_t> TotalPhysicalMemory() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace tarnwick::platform

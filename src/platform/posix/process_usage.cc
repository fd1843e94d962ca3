// What the process uses, from /proc/self on Linux.
#include "platform/process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tarnwick::platform {

namespace {

std::optional<uint64_t> ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &size, &resident);
  std::fclose(file);
  const long page = sysconf(_SC_PAGESIZE);
  if (read != 2 || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

std::optional<uint64_t> Threads() {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return std::nullopt;
  std::optional<uint64_t> threads;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long count = 0;
    if (std::sscanf(line, "Threads: %llu", &count) == 1) {
      threads = count;
      break;
    }
  }
  std::fclose(file);
  return threads;
}

std::optional<uint64_t> Descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // The listing's own descriptor is not the process's.
  return count == 0 ? 0 : count - 1;
}

}  // namespace

ProcessUsage CurrentProcessUsage() {
  ProcessUsage usage;
  usage.resident_bytes = ResidentBytes();
  usage.threads = Threads();
  usage.descriptors = Descriptors();
  return usage;
}

}  // namespace tarnwick::platform

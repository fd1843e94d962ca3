#include "bench/process_memory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarnwick::bench {

namespace {

// The kilobytes of a "Name:   1234 kB" line, in bytes; false for another line.
bool TakeKilobytes(const std::string& line, const char* name, uint64_t* bytes) {
  const std::string prefix = std::string(name) + ":";
  if (line.rfind(prefix, 0) != 0) return false;
  *bytes = std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  return true;
}

}  // namespace

bool ReadProcessMemory(ProcessMemory* memory) {
  std::ifstream status("/proc/self/status");
  bool have_peak = false, have_resident = false;
  std::string line;
  // The file has a few dozen lines; the bound only guards against surprises.
  for (int i = 0; i < 1000 && std::getline(status, line); ++i) {
    have_peak = TakeKilobytes(line, "VmHWM", &memory->peak_bytes) || have_peak;
    have_resident = TakeKilobytes(line, "VmRSS", &memory->resident_bytes) || have_resident;
  }
  return have_peak && have_resident;
}

}  // namespace tarnwick::bench

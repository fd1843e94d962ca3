// Facts about the process and the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::platform {

// The full path of the process's main executable as read into a buffer of
// `capacity` characters (GetModuleFileNameA(NULL)); cut short when longer.
// Empty when it cannot be read.
std::string ExecutablePath(size_t capacity = 260);

// The computer name as Windows gives it for a 16-byte buffer: the NetBIOS
// form, upper case, at most 15 characters (on Linux derived from the host
// name as Wine does: up to the first dot, upper-cased, cut to 15). Empty when
// it cannot be read.
std::string ComputerName();

// Total physical memory in bytes, or nothing when the system does not say
// (GlobalMemoryStatusEx).
std::optional<uint64_t> TotalPhysicalMemory();

}  // namespace tarnwick::platform

/*
 * Cuts the file name off the executable's path and appends the log parts: with '\',
 * "C:\bar\host.exe" gives "C:\bar\log\TarnwickChannel\C".
 */
#include "entry/log_prefix.h"

namespace tarnwick::entry {

std::optional<std::string> LogPrefix(std::string_view executable_path, char separator) {
  size_t last = executable_path.rfind(separator);
  if (last == std::string_view::npos) return std::nullopt;
  std::string prefix(executable_path.substr(0, last));
  for (const char* part : {"log", "TarnwickChannel", "C"}) {
    prefix += separator;
    prefix += part;
  }
  return prefix;
}

}  // namespace tarnwick::entry

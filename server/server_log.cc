#include "server/server_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tarnwick::server {

void LogLine(const char* format, ...) {
  static constexpr char kPrefix[] = "tarnwick-server: ";
  char line[1024];
  size_t used = sizeof(kPrefix) - 1;
  std::memcpy(line, kPrefix, used);
  va_list args;
  va_start(args, format);
  // One byte stays free for the newline.
  const size_t room = sizeof(line) - used - 1;
  const int n = vsnprintf(line + used, room, format, args);
  va_end(args);
  if (n > 0) used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
  line[used++] = '\n';
  // A failed write to standard error has nowhere to be reported.
  ssize_t ignored = write(STDERR_FILENO, line, used);
  (void)ignored;
}

}  // namespace tarnwick::server

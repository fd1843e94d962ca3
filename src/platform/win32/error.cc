// System errors on Windows: GetLastError and FormatMessageA.
#include "platform/error.h"

#include <windows.h>

namespace tarnwick::platform {

SystemError LastSystemError() { return GetLastError(); }

SystemError FromErrno(int errno_value) { return static_cast<SystemError>(errno_value); }

std::string SystemErrorMessage(SystemError error) {
  char buffer[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, buffer, sizeof(buffer), nullptr);
  // The system's texts end with CR LF.
  while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n')) --length;
  if (length == 0) return "system error " + std::to_string(error);
  return std::string(buffer, length);
}

}  // namespace tarnwick::platform

// System errors on POSIX: errno values mapped onto the Windows numbering.
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace tarnwick::platform {

namespace {

struct ErrnoMapping {
  int errno_value;
  SystemError error;
};

// The first entry for a Windows number is the errno used for its message.
constexpr ErrnoMapping kMappings[] = {
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    // Out of threads or processes: Windows reports lack of memory.
    {EAGAIN, kErrorNotEnoughMemory},
    {EROFS, kErrorWriteProtect},
    {EINVAL, kErrorInvalidParameter},
    {ENOSPC, kErrorDiskFull},
    {EEXIST, kErrorAlreadyExists},
    {ENAMETOOLONG, kErrorFilenameTooLong},
};

}  // namespace

SystemError LastSystemError() { return FromErrno(errno); }

SystemError FromErrno(int errno_value) {
  if (errno_value == 0) return kErrorSuccess;
  for (const ErrnoMapping& m : kMappings) {
    if (m.errno_value == errno_value) return m.error;
  }
  return kErrorGenFailure;
}

std::string SystemErrorMessage(SystemError error) {
  if (error == kErrorSuccess) return std::strerror(0);
  // ERROR_PATH_NOT_FOUND comes from ENOENT as often as from ENOTDIR; the
  // ENOENT text reads right for both.
  if (error == kErrorPathNotFound) return std::strerror(ENOENT);
  for (const ErrnoMapping& m : kMappings) {
    if (m.error == error) {
      char buffer[256];
      // GNU strerror_r may return a static string instead of filling buffer.
      return strerror_r(m.errno_value, buffer, sizeof(buffer));
    }
  }
  return "system error " + std::to_string(error);
}

}  // namespace tarnwick::platform

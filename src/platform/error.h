// System error numbers in the Windows numbering, on every platform.
//
// The plug-in reports file, thread and heap failures as 0x8007xxxx statuses
// built from a Windows error number. On Windows these numbers come from
// GetLastError; elsewhere the implementation maps errno onto the nearest
// Windows number, so callers and log lines look the same everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::platform {

using SystemError = uint32_t;

inline constexpr SystemError kErrorSuccess = 0;
inline constexpr SystemError kErrorFileNotFound = 2;
inline constexpr SystemError kErrorPathNotFound = 3;
inline constexpr SystemError kErrorAccessDenied = 5;
inline constexpr SystemError kErrorInvalidHandle = 6;
inline constexpr SystemError kErrorNotEnoughMemory = 8;
inline constexpr SystemError kErrorWriteProtect = 19;
inline constexpr SystemError kErrorGenFailure = 31;
inline constexpr SystemError kErrorInvalidParameter = 87;
inline constexpr SystemError kErrorDiskFull = 112;
inline constexpr SystemError kErrorInsufficientBuffer = 122;
inline constexpr SystemError kErrorAlreadyExists = 183;
inline constexpr SystemError kErrorFilenameTooLong = 206;

// The calling thread's last system error (GetLastError, or errno mapped).
SystemError LastSystemError();

// Maps an errno value onto the Windows numbering (the identity on Windows,
// where it is never needed): ENOENT 2, ENOTDIR 3, EACCES and EPERM 5, EBADF 6,
// ENOMEM 8, EROFS 19, EINVAL 87, ENOSPC 112, EEXIST 183, ENAMETOOLONG 206,
// 0 stays 0, anything else kErrorGenFailure. Callers that know a missing
// directory is meant turn ENOENT into kErrorPathNotFound themselves.
SystemError FromErrno(int errno_value);

// The system's message text for an error number, without a trailing newline.
std::string SystemErrorMessage(SystemError error);

// A Windows error as an HRESULT-style status: 0x80070000 | (error & 0xFFFF).
constexpr int32_t StatusFromSystemError(SystemError error) {
  return static_cast<int32_t>(0x80070000u | (error & 0xFFFFu));
}

}  // namespace tarnwick::platform

// The directory separator of the platform's paths: a backslash on Windows, a
// slash elsewhere. Every path the plug-in builds uses this one constant.
#pragma once

namespace tarnwick::platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace tarnwick::platform

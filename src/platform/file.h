// Files and directories, as the log writer uses them.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace tarnwick::platform {

// A file opened for writing at its end. Writes from several threads on one
// AppendFile each land whole, one after the other.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for writing, shared for reading, writing and deleting,
  // creating it when missing and keeping its content when present
  // (OPEN_ALWAYS), and moves to its end. Returns 0 or the system error.
  // `had_data` tells whether the file held data before.
  SystemError Open(const std::string& path, bool* had_data);

  bool is_open() const;
  // Writes all `length` bytes in one system call. False on failure.
  bool Write(const void* data, size_t length);
  // FlushFileBuffers.
  bool Flush();
  void Close();

 private:
  intptr_t handle_ = -1;
};

// GetFullPathNameA with a buffer of `capacity` characters: the absolute form
// of `path` with "." and ".." folded (no links resolved). `file_part` gets the
// index where the last component starts, or std::string::npos when the path
// ends with a separator. Returns an empty string on failure or when the
// result does not fit.
std::string FullPathName(const std::string& path, size_t capacity, size_t* file_part);

// CreateDirectoryA: returns 0, kErrorAlreadyExists when it exists already, or
// another system error.
SystemError CreateDirectoryAt(const std::string& path);

}  // namespace tarnwick::platform

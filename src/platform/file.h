// Files and directories, as the log writer uses them.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // (OPEN_ALWAYS), and moves to its end. Returns 0 or the system error
  // (kErrorPathNotFound for a missing directory, kErrorAccessDenied for a
  // directory). `had_data`, when given, tells whether the file held data.
  // A file open already is closed first.
  SystemError Open(const std::string& path, bool* had_data);

  bool is_open() const;
  // Writes all `length` bytes in one system call; false on failure or when
  // fewer were written (the rest is never written in a second call, where
  // another thread's bytes could come between).
  bool Write(const void* data, size_t length);
  // FlushFileBuffers.
  bool Flush();
  void Close();

 private:
  intptr_t handle_ = -1;
};

// GetFullPathNameA with a buffer of `capacity` characters: the absolute form
// of `path` (relative to the current directory) with "." and ".." folded and
// repeated separators merged, by the text alone (no links resolved); on
// Windows '/' becomes '\'. A trailing separator stays. `file_part` gets the
// index where the last component starts, or std::string::npos when the path
// ends with a separator. Returns an empty string on failure or when the
// result and its terminating zero do not fit.
std::string FullPathName(const std::string& path, size_t capacity, size_t* file_part);

// CreateDirectoryA (mkdir 0755): returns 0, kErrorAlreadyExists when a
// directory or file of that name exists, kErrorPathNotFound when a parent is
// missing or not a directory, or another system error.
SystemError CreateDirectoryAt(const std::string& path);

}  // namespace tarnwick::platform

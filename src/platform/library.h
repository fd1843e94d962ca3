// A shared library loaded into the process (LoadLibraryA / dlopen) and the
// functions it exports (GetProcAddress / dlsym).
//
// A Library unloads what it holds when it is destroyed or closed. Code that
// must stay loaded whatever happens to the object (a plug-in that left
// callables with its host) calls Keep, which gives the handle up for the rest
// of the process.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarnwick::platform {

// ERROR_MOD_NOT_FOUND: the library cannot be loaded (on Linux every dlopen
// failure; the message says why).
inline constexpr SystemError kErrorModNotFound = 126;
// ERROR_PROC_NOT_FOUND: the library has no export of that name.
inline constexpr SystemError kErrorProcNotFound = 127;

class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library at `path` with all its symbols bound now and kept to
  // itself (RTLD_NOW | RTLD_LOCAL). Returns 0 or the system error, with the
  // system's text in `*message` when given. A library open already is closed
  // first.
  SystemError Open(const std::string& path, std::string* message);

  bool is_open() const { return handle_ != nullptr; }

  // The export `name`, or null (then `*error`, when given, is
  // kErrorProcNotFound or the system's error). Requires is_open().
  void* Find(const char* name, SystemError* error) const;

  // Unloads the library. Functions found in it must not be called after.
  void Close();

  // Leaves the library loaded until the process ends; the object becomes
  // empty.
  void Keep() { handle_ = nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace tarnwick::platform

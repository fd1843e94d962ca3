// Shared libraries on Windows: LoadLibraryA, GetProcAddress, FreeLibrary.
#include "platform/library.h"

#include <windows.h>

#include <utility>

namespace tarnwick::platform {

Library::~Library() { Close(); }

// Emptying the source keeps its destructor from freeing the module that now belongs here.
Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  // On self-assignment, Close would unload the very library that is to be kept.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SystemError Library::Open(const std::string& path, std::string* message) {
  // The old library goes first, so a failed Open leaves the object empty, and pointers found in
  // the old one must no longer be used.
  Close();
  HMODULE module = LoadLibraryA(path.c_str());
  if (module != nullptr) {
    handle_ = module;
    return kErrorSuccess;
  }
  SystemError error = GetLastError();
  // A failure that left no error code must not be returned as 0, which callers read as success.
  if (error == kErrorSuccess) error = kErrorModNotFound;
  if (message != nullptr) *message = SystemErrorMessage(error);
  return error;
}

void* Library::Find(const char* name, SystemError* error) const {
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (symbol == nullptr) {
    SystemError last = GetLastError();
    // As in Open, a missing error code is replaced, so a null result never comes with a success
    // code.
    if (error != nullptr) *error = last != kErrorSuccess ? last : kErrorProcNotFound;
    return nullptr;
  }
  // An export is code; the caller casts it back to its function type.
  return reinterpret_cast<void*>(symbol);
}

void Library::Close() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace tarnwick::platform

// Shared libraries on Linux: dlopen, dlsym, dlclose.
#include "platform/library.h"

#include <dlfcn.h>

#include <utility>

namespace tarnwick::platform {

Library::~Library() { Close(); }

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SystemError Library::Open(const std::string& path, std::string* message) {
  Close();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ != nullptr) return kErrorSuccess;
  // dlerror is the only account of why; there is no errno to map.
  const char* text = dlerror();
  if (message != nullptr) *message = text != nullptr ? text : "dlopen failed";
  return kErrorModNotFound;
}

void* Library::Find(const char* name, SystemError* error) const {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr && error != nullptr) *error = kErrorProcNotFound;
  return symbol;
}

void Library::Close() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace tarnwick::platform

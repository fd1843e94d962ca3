// Files and directories on Windows. An AppendFile is a synchronous handle;
// the system serialises the writes issued on it.
#include "platform/file.h"

#include <windows.h>

#include <limits>
#include <vector>

namespace tarnwick::platform {

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Writes of every AppendFile, one at a time. Windows itself keeps writes on a
// synchronous handle from overlapping, but wine does not, neither on one
// handle nor on two handles of one file (a day's log file opened again).
SRWLOCK g_write_lock = SRWLOCK_INIT;

}  // namespace

// The empty AppendFile holds -1, the value of INVALID_HANDLE_VALUE.


AppendFile::~AppendFile() { Close(); }

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

SystemError AppendFile::Open(const std::string& path, bool* had_data) {
  Close();
  if (had_data != nullptr) *had_data = false;
  // Append-only access: every write lands at the end of the file, also when
  // another handle (a reopening of the same day's file) writes to it too.
  constexpr DWORD kAppendAccess =
      FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | STANDARD_RIGHTS_WRITE | SYNCHRONIZE;
  HANDLE file = CreateFileA(path.c_str(), kAppendAccess,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  LARGE_INTEGER zero = {};
  LARGE_INTEGER end = {};
  if (!SetFilePointerEx(file, zero, &end, FILE_END)) {
    SystemError error = GetLastError();
    CloseHandle(file);
    return error;
  }
  if (had_data != nullptr) *had_data = end.QuadPart > 0;
  handle_ = reinterpret_cast<intptr_t>(file);
  return kErrorSuccess;
}

bool AppendFile::is_open() const { return handle_ != -1; }

bool AppendFile::Write(const void* data, size_t length) {
  if (handle_ == -1 || length > std::numeric_limits<DWORD>::max()) return false;
  DWORD written = 0;
  AcquireSRWLockExclusive(&g_write_lock);
  BOOL ok = WriteFile(AsHandle(handle_), data, static_cast<DWORD>(length), &written, nullptr);
  ReleaseSRWLockExclusive(&g_write_lock);
  return ok && written == length;
}

bool AppendFile::Flush() { return handle_ != -1 && FlushFileBuffers(AsHandle(handle_)); }

void AppendFile::Close() {
  if (handle_ != -1) {
    CloseHandle(AsHandle(handle_));
    handle_ = -1;
  }
}

std::string FullPathName(const std::string& path, size_t capacity, size_t* file_part) {
  if (file_part != nullptr) *file_part = std::string::npos;
  if (capacity == 0 || capacity > std::numeric_limits<DWORD>::max()) return std::string();
  std::vector<char> buffer(capacity);
  char* part = nullptr;
  DWORD n = GetFullPathNameA(path.c_str(), static_cast<DWORD>(capacity), buffer.data(), &part);
  // A result that does not fit comes back as the size it would need.
  if (n == 0 || n >= capacity) return std::string();
  if (file_part != nullptr && part != nullptr) *file_part = static_cast<size_t>(part - buffer.data());
  return std::string(buffer.data(), n);
}

SystemError CreateDirectoryAt(const std::string& path) {
  return CreateDirectoryA(path.c_str(), nullptr) ? kErrorSuccess : GetLastError();
}

}  // namespace tarnwick::platform

// Files and directories on POSIX. An AppendFile is an O_APPEND descriptor:
// every write lands whole at the end, from any thread.
#include "platform/file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

namespace {

// A missing component in the middle of a path is ERROR_PATH_NOT_FOUND on
// Windows; ENOENT from open(O_CREAT) or mkdir can only mean that.
SystemError FromPathErrno(int errno_value) {
  if (errno_value == ENOENT) return kErrorPathNotFound;
  if (errno_value == EISDIR) return kErrorAccessDenied;
  return FromErrno(errno_value);
}

}  // namespace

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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return FromPathErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SystemError error = LastSystemError();
    close(fd);
    return error;
  }
  if (had_data != nullptr) *had_data = st.st_size > 0;
  handle_ = fd;
  return kErrorSuccess;
}

bool AppendFile::is_open() const { return handle_ != -1; }

bool AppendFile::Write(const void* data, size_t length) {
  if (handle_ == -1) return false;
  ssize_t n;
  do {
    n = write(static_cast<int>(handle_), data, length);
  } while (n < 0 && errno == EINTR);
  // A short write is a failure: writing the rest in a second call could put
  // another thread's line in between.
  return n >= 0 && static_cast<size_t>(n) == length;
}

bool AppendFile::Flush() { return handle_ != -1 && fsync(static_cast<int>(handle_)) == 0; }

void AppendFile::Close() {
  if (handle_ != -1) {
    close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

std::string FullPathName(const std::string& path, size_t capacity, size_t* file_part) {
  if (file_part != nullptr) *file_part = std::string::npos;
  if (path.empty()) return std::string();

  std::string absolute;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
    absolute = cwd;
    absolute.push_back('/');
  }
  absolute += path;

  // Fold "." and ".." by the text alone, as GetFullPathNameA does.
  std::vector<std::string_view> parts;
  std::string_view rest(absolute);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }

  std::string full;
  for (std::string_view part : parts) {
    full.push_back('/');
    full.append(part);
  }
  if (full.empty() || path.back() == '/') full.push_back('/');
  if (full.size() + 1 > capacity) return std::string();
  if (file_part != nullptr && full.back() != '/') *file_part = full.rfind('/') + 1;
  return full;
}

SystemError CreateDirectoryAt(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return kErrorSuccess;
  if (errno == EEXIST) return kErrorAlreadyExists;
  return FromPathErrno(errno);
}

}  // namespace tarnwick::platform

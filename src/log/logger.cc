/*
 * Formats each message into one complete line and appends it to the day's file with a single
 * Write. Printing holds lock_ only inside FileFor, which picks or opens the file for the line's
 * time and returns a counted reference. The write therefore runs outside the lock, and a change of
 * day cannot close the file under it. Open sets the prefix and creates the directories; files for
 * later days are opened without creating any.
 */
#include "log/logger.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "log/line_format.h"
#include "platform/debug_output.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/thread.h"

namespace tarnwick::log {

namespace {

constexpr int32_t kStatusPathNotFound =
    platform::StatusFromSystemError(platform::kErrorPathNotFound);

// Lines up to this size are built on the stack.
constexpr size_t kStackLine = 1024;

// Room for the longest line head any clock can give (five digits for every
// time field).
constexpr size_t kHeadCapacity = 96;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// An open daily file and the count of its holders: the writer while it is
// the current file, and each line being written to it.
class Logger::DailyFile {
 public:
  // Relaxed order is enough: FileFor adds its reference under lock_, while file_ still holds one.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // The release and acquire order makes the other holders' work on the file complete before the
    // last one deletes it.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  platform::AppendFile file;

 private:
  // The first count belongs to the creator, who passes it to ReplaceFile or gives it up with
  // Release.
  std::atomic<int> refs_{1};
};

// One reference to a DailyFile, or none.
class Logger::FileRef {
 public:
  FileRef() = default;
  // Takes a new reference on `file`.
  explicit FileRef(DailyFile* file) : file_(file) {
    if (file_ != nullptr) file_->AddRef();
  }
  FileRef(FileRef&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
  FileRef& operator=(FileRef&&) = delete;
  ~FileRef() {
    if (file_ != nullptr) file_->Release();
  }

  DailyFile* get() const { return file_; }

 private:
  DailyFile* file_ = nullptr;
};

Logger g_logger;

Logger::Logger() : Logger(&platform::GetLocalDateTime, platform::IsDebuggerAttached()) {}

Logger::Logger(LocalTimeSource clock, bool debugger_output)
    : debugger_output_(debugger_output), clock_(clock) {}

Logger::~Logger() {
  platform::CriticalSectionLock hold(lock_);
  ReplaceFile(nullptr);
}

// A failure leaves no current file but keeps the new prefix, so the next printed line tries to
// open the file under it.
int32_t Logger::Open(const std::string& prefix) {
  platform::LocalDateTime now;
  clock_.load(std::memory_order_relaxed)(&now);

  platform::CriticalSectionLock hold(lock_);
  file_date_ = DateKey(now);
  prefix_ = prefix;

  size_t file_part = std::string::npos;
  std::string full = platform::FullPathName(DailyFileName(prefix_, now), kMaxLogPath, &file_part);
  if (full.size() < 4 || file_part == std::string::npos) {
    ReplaceFile(nullptr);
    return kStatusPathNotFound;
  }
  // The first characters hold the root ("C:\" or "/"), which exists.
  for (size_t i = 4; i < file_part; ++i) {
    if (!IsSeparator(full[i])) continue;
    // For "C:\bar\log\x.log" the separators at 6 and 10 create "C:\bar" and then "C:\bar\log",
    // parents first.
    platform::SystemError error = platform::CreateDirectoryAt(full.substr(0, i));
    if (error != platform::kErrorSuccess && error != platform::kErrorAlreadyExists) {
      ReplaceFile(nullptr);
      return kStatusPathNotFound;
    }
  }

  DailyFile* file = new (std::nothrow) DailyFile;
  if (file == nullptr) {
    ReplaceFile(nullptr);
    return platform::StatusFromSystemError(platform::kErrorNotEnoughMemory);
  }
  bool had_data = false;
  platform::SystemError error = file->file.Open(full, &had_data);
  if (error != platform::kErrorSuccess) {
    file->Release();
    ReplaceFile(nullptr);
    return platform::StatusFromSystemError(error);
  }
  file->file.Flush();
  // Written before ReplaceFile makes the file current, so no other thread's line can come ahead of
  // it.
  if (had_data) file->file.Write("\r\n", 2);
  ReplaceFile(file);
  return 0;
}

int Logger::Print(int32_t level, const char* format, ...) {
  if (level < kMinimumLevel) return 0;
  va_list args;
  va_start(args, format);
  int result = VPrint(level, format, args);
  va_end(args);
  return result;
}

int Logger::VPrint(int32_t level, const char* format, va_list args) {
  if (level < kMinimumLevel) return 0;
  va_list measure;
  va_copy(measure, args);
  // This pass only measures, and on a copy, because vsnprintf uses up the list and `args` is
  // needed again for the real formatting.
  int measured = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // An empty message and a formatting error both end here, with nothing written.
  if (measured <= 0) return 0;
  size_t message_length = static_cast<size_t>(measured);

  platform::LocalDateTime now;
  clock_.load(std::memory_order_relaxed)(&now);
  char head[kHeadCapacity];
  size_t head_length = FormatLineHead(head, sizeof(head), now, separator_,
                                      platform::CurrentThreadId(), LevelTag(level));

  // Head, message, CR LF and the zero that the debugger output needs.
  size_t line_length = head_length + message_length + 2;
  char stack_line[kStackLine];
  std::unique_ptr<char[]> heap_line;
  char* line = stack_line;
  // A head of 30 and a message of 991 make 1023 characters and just fit with the zero; a message
  // of 992 goes to the heap.
  if (line_length + 1 > sizeof(stack_line)) {
    heap_line.reset(new (std::nothrow) char[line_length + 1]);
    if (heap_line == nullptr) return 0;
    line = heap_line.get();
  }
  std::memcpy(line, head, head_length);
  // The zero written here falls where the CR goes next, so the room is message_length + 1.
  std::vsnprintf(line + head_length, message_length + 1, format, args);
  line[head_length + message_length] = '\r';
  line[head_length + message_length + 1] = '\n';
  line[line_length] = '\0';

  if (debugger_output_) platform::OutputDebugText(line);

  // The time that stamped the head also picks the file, so the two agree on the day.
  FileRef file = FileFor(now);
  if (file.get() == nullptr) return 0;
  return file.get()->file.Write(line, line_length) ? 1 : 0;
}

Logger::FileRef Logger::FileFor(const platform::LocalDateTime& time) {
  platform::CriticalSectionLock hold(lock_);
  uint64_t date = DateKey(time);
  // With no file open, each line tries again, so logging resumes once an open succeeds.
  if (file_ == nullptr) {
    file_date_ = date;
    OpenDailyFile(time);
  } else if (file_date_ != date) {
    // Lines still being written keep the old file open until they end.
    ReplaceFile(nullptr);
    file_date_ = date;
    OpenDailyFile(time);
  }
  // The reference is taken while lock_ is still held, so the file cannot be released between being
  // chosen and being counted.
  return FileRef(file_);
}

// Needs lock_ held and file_ null; a failure leaves it null, which the caller sees as no file.
void Logger::OpenDailyFile(const platform::LocalDateTime& time) {
  DailyFile* file = new (std::nothrow) DailyFile;
  if (file == nullptr) return;
  bool had_data = false;
  if (file->file.Open(DailyFileName(prefix_, time), &had_data) != platform::kErrorSuccess) {
    file->Release();
    return;
  }
  if (had_data) file->file.Write("\r\n", 2);
  ReplaceFile(file);
}

// Takes over the caller's reference to `file`; null only drops the current one. Needs lock_ held.
void Logger::ReplaceFile(DailyFile* file) {
  if (file_ != nullptr) file_->Release();
  file_ = file;
}

}  // namespace tarnwick::log

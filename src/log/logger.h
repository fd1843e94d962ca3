// The log writer: one leveled, time-stamped line per Print, appended to one
// file per day named prefix + "YYYYMMDD.log", in the bytes the caller's
// format produces (GBK for the texts of messages.h).
//
// g_logger is the one writer of the process. It is a static object, built
// when the module is loaded (that is when it asks whether a debugger is
// attached) and destroyed when it is unloaded; every part of the plug-in
// prints through it. Tests may build writers of their own.
//
// Print may be called from any thread. Open and set_clock are called before
// other threads print.
//
// A line is "HH:MM:SS.mmm", the separator " ", "T" and the thread id as at
// least six upper-case hexadecimal digits, a tab, the level's tag (see
// log_level.h), the message, CR LF. Lines below level 2 and empty messages
// write nothing. Each line goes to the file of its own time stamp's date: the
// first line of a new day closes the old file and opens the new one. Opening
// a file that already holds data first writes CR LF, so each opening starts
// with an empty line. A file that cannot be opened is tried again on the next
// line.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "log/log_level.h"
#include "platform/clock.h"
#include "platform/critical_section.h"
#include "platform/thread_annotations.h"

// printf format checking; mingw's own printf (which the build selects) takes
// the GNU format rules.
#if defined(__MINGW32__)
#define TW_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define TW_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#endif

namespace tarnwick::log {

// Where a writer reads the local time (GetLocalTime by default).
using LocalTimeSource = void (*)(platform::LocalDateTime* out);

// The full-path buffer of Open, in characters (MAX_PATH).
inline constexpr size_t kMaxLogPath = 260;

class Logger {
 public:
  // The writer of module load: the system's local time, and every line to
  // the debugger output too when a debugger is attached now.
  Logger();
  Logger(LocalTimeSource clock, bool debugger_output);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Sets the prefix, creates the directories of today's file from the fifth
  // character of its full path on (splitting at '\' and '/'; existing ones
  // are fine) and opens it. Returns 0; 0x80070003 when the full path cannot
  // be had or a directory cannot be created; or the open's system error as
  // 0x8007xxxx. On failure no file stays open (lines then try to open the
  // file of the new prefix); on success the previous file is closed.
  int32_t Open(const std::string& prefix) TW_EXCLUDES(lock_);

  // Formats and writes one line. Returns 1 when the line was written to the
  // file, 0 when it was dropped, no file could be opened or the write failed.
  int Print(int32_t level, const char* format, ...) TW_PRINTF_FORMAT(3, 4) TW_EXCLUDES(lock_);
  int VPrint(int32_t level, const char* format, va_list args) TW_EXCLUDES(lock_);

  void set_clock(LocalTimeSource clock) { clock_.store(clock, std::memory_order_relaxed); }

 private:
  class DailyFile;
  class FileRef;

  // The file for a line of `time`, opened or rotated as needed; empty when
  // none can be opened.
  FileRef FileFor(const platform::LocalDateTime& time) TW_EXCLUDES(lock_);
  void OpenDailyFile(const platform::LocalDateTime& time) TW_REQUIRES(lock_);
  void ReplaceFile(DailyFile* file) TW_REQUIRES(lock_);

  const bool debugger_output_;
  const char* const separator_ = " ";
  std::atomic<LocalTimeSource> clock_;

  // Guards the choice of the file. Held only while choosing and opening,
  // never while writing; no other lock is taken under it.
  platform::CriticalSection lock_;
  std::string prefix_ TW_GUARDED_BY(lock_);
  uint64_t file_date_ TW_GUARDED_BY(lock_) = 0;
  // Reference counted: a line takes a reference under the lock and writes
  // after releasing it, so a rotation never closes a file in use.
  DailyFile* file_ TW_GUARDED_BY(lock_) = nullptr;
};

extern Logger g_logger;

}  // namespace tarnwick::log

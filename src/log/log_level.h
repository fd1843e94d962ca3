// Log levels and the tag each writes at the start of its lines.
//
// Levels below the minimum (2) never reach the file. Level 7 and above mark
// the start-up line and are written with level 0's tag.
#pragma once

#include <cstdint>

namespace tarnwick::log {

enum LogLevel : int32_t {
  kLevelVerbose = 0,
  kLevelDebug = 1,
  kLevelInfo = 2,
  kLevelWarnInfo = 3,
  kLevelWarn = 4,
  kLevelError = 5,
  kLevelFatal = 6,
  kLevelStartup = 7,
};

// The lowest level written.
inline constexpr int32_t kMinimumLevel = kLevelInfo;

// The tag of a level (each ends with a blank and a tab): "[Verb ] \t",
// "[Debug] \t", "[Info ] \t", "[WarnI] \t", "[Warn ] \t", "[Error] \t",
// "[Fatal] \t"; level 7 and above get "[Verb ] \t". Requires level >= 0.
const char* LevelTag(int32_t level);

}  // namespace tarnwick::log

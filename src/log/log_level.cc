/*
 * Maps a level to a string literal through a table whose order must follow LogLevel; the returned
 * pointer stays valid throughout the run.
 */
#include "log/log_level.h"

namespace tarnwick::log {

const char* LevelTag(int32_t level) {
  static constexpr const char* kTags[] = {
      "[Verb ] \t", "[Debug] \t", "[Info ] \t", "[WarnI] \t",
      "[Warn ] \t", "[Error] \t", "[Fatal] \t",
  };
  constexpr int32_t kTagCount = sizeof(kTags) / sizeof(kTags[0]);
  return kTags[level >= 0 && level < kTagCount ? level : 0];
}

}  // namespace tarnwick::log

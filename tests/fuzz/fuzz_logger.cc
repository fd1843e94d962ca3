#include "fuzz/fuzz_logger.h"

#include "platform/clock.h"

namespace tarnwick::fuzz {

namespace {
// Under a folder that cannot be made: each line's open fails, after formatting.
constexpr char kNowhere[] = "/proc/tarnwick-fuzz/log/C";
}  // namespace

log::Logger* QuietLogger() {
  static log::Logger* logger = [] {
    auto* made = new log::Logger(&platform::GetLocalDateTime, false);
    made->Open(kNowhere);
    return made;
  }();
  return logger;
}

void SilenceProcessLog() { log::g_logger.Open(kNowhere); }

}  // namespace tarnwick::fuzz

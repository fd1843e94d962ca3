/*
 * Keeps one logger per test process, writing into a temporary folder named by the process id. The
 * first call to any of the functions here that needs it creates folder and logger together; both
 * go during static destruction at exit.
 */
#include "support/test_log.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/path.h"
#include "platform/thread.h"

namespace tarnwick::test {

namespace {

namespace fs = std::filesystem;

struct TestLog {
  TestLog() {
    dir = fs::temp_directory_path() / ("tw_test_log_" + std::to_string(platform::CurrentProcessId()));
    std::error_code ignored;
    // Process ids are reused, so a folder left by a killed run could otherwise add its old lines
    // to TestLogText.
    fs::remove_all(dir, ignored);
    fs::create_directories(dir, ignored);
    std::string prefix = (dir / "log" / "TarnwickChannel" / "C").string();
    for (char& c : prefix) {
      if (c == '/' || c == '\\') c = platform::kPathSeparator;
    }
    logger = std::make_unique<log::Logger>();
    logger->Open(prefix);
  }
  ~TestLog() {
    // The writer keeps the day's file open, and on Windows an open file stays
    // in its folder, so the folder could never be removed.
    logger.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
  std::unique_ptr<log::Logger> logger;
};

TestLog& Log() {
  static TestLog log;
  return log;
}

}  // namespace

// The static keeps ownership: callers must not delete the pointer or use it during later static
// destruction.
log::Logger* TestLogger() { return Log().logger.get(); }

std::string TestLogText() {
  std::string text;
  std::error_code ignored;
  // The iteration order is unspecified, so text from different files may come in any order.
  for (const auto& entry : fs::recursive_directory_iterator(Log().dir, ignored)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Made anew for each file, since inserting an empty file's buffer sets failbit, which would
    // block later inserts.
    std::stringstream bytes;
    bytes << in.rdbuf();
    text += bytes.str();
  }
  return text;
}

channel::ChannelOptions TestOptions() {
  channel::ChannelOptions options;
  options.logger = TestLogger();
  options.connect_limit_ms = 3000;
  options.retry_pause_ms = 50;
  options.udp_port = 0;
  return options;
}

}  // namespace tarnwick::test

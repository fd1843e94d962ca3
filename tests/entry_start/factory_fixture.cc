#include "entry_start/factory_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "entry/plugin_start.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace tarnwick::test {

namespace {

namespace fs = std::filesystem;

struct TestLog {
  TestLog() {
    dir = fs::temp_directory_path() /
          ("tw_entry_start_" + std::to_string(platform::CurrentProcessId()));
    std::error_code ignored;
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

log::Logger* FactoryTestLogger() { return Log().logger.get(); }

std::string FactoryTestLog() {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(Log().dir, ignored)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    text += bytes.str();
  }
  return text;
}

channel::ChannelOptions FactoryTestOptions() {
  channel::ChannelOptions options;
  options.logger = FactoryTestLogger();
  options.connect_limit_ms = 3000;
  options.retry_pause_ms = 50;
  options.udp_port = 0;
  return options;
}

std::string Format(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

entry::CDataFactory* FactoryTest::StartFactory(const SocketAddress& server, uint32_t threads) {
  auto* factory = new entry::CDataFactory(&host_, server, threads, FactoryTestOptions());
  const Status status = entry::StartAndRegister(factory, &host_, kOneGiB, 7);
  EXPECT_EQ(status, kStatusSuccess);
  factory_ = status == kStatusSuccess ? factory : nullptr;
  return factory_;
}

void FactoryTest::TearDown() {
  // A registered object lives for the process; the tests end theirs.
  if (factory_ != nullptr) entry::CDataFactory::Destroy(factory_);
  factory_ = nullptr;
}

}  // namespace tarnwick::test

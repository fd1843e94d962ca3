// Test helpers: a directory of its own for each test (tests run in parallel,
// as separate processes), and a log writer that writes into one with a fixed
// clock so that its file can be read back.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "log/logger.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace tarnwick::entry::testing_support {

class ScratchDir {
 public:
  explicit ScratchDir(const char* tag) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (std::string("tw_entry_") + tag + "_" + std::to_string(platform::CurrentProcessId()) +
             "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // `name` inside the directory, with the platform's separator.
  std::string File(const std::string& name) const {
    return path_.string() + platform::kPathSeparator + name;
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A log writer whose lines all carry 2024-03-05 09:05:03.042 and go to
// "C20240305.log" in a scratch directory.
class LogCapture {
 public:
  LogCapture() : dir_("log"), logger_(&FixedClock, false) {
    prefix_ = dir_.File("C");
    open_status_ = logger_.Open(prefix_);
  }

  log::Logger& logger() { return logger_; }
  int32_t open_status() const { return open_status_; }

  // Every line written so far without its time and thread id: the level tag
  // followed by the message.
  std::vector<std::string> Entries() const {
    std::string content = ReadFileBytes(prefix_ + "20240305.log");
    std::vector<std::string> entries;
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end = content.find("\r\n", pos);
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) continue;
      size_t tab = line.find('\t');
      entries.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return entries;
  }

 private:
  static void FixedClock(platform::LocalDateTime* out) {
    *out = platform::LocalDateTime{2024, 3, 2, 5, 9, 5, 3, 42};
  }

  ScratchDir dir_;
  log::Logger logger_;
  std::string prefix_;
  int32_t open_status_ = 0;
};

}  // namespace tarnwick::entry::testing_support

// Tarnwick.ini contents through the configuration: the file is written to a
// folder of this process, then every key the entry point reads is read with
// the profile reader and handed to the reader of its settings, as at start.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "entry/cache_size.h"
#include "entry/config_file.h"
#include "entry/read_ahead_settings.h"
#include "entry/server_address.h"
#include "entry/thread_count.h"
#include "fuzz/fuzz_logger.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "config_file_fuzz: %s\n", what);
  std::abort();
}

// Handed to CacheSizeGiB as a plain function. The answer is fixed at 8 << 30 = 8,589,934,592
// bytes, so it does not vary with the machine the fuzzer runs on.
std::optional<uint64_t> EightGiB() { return uint64_t{8} << 30; }

const std::string& ConfigPath() {
  // Runs once per process; later inputs reuse the path. The process id in the folder name keeps
  // fuzzers running side by side from overwriting each other's file.
  static const std::string path = [] {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("tw_fuzz_config_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The folder goes when the process ends normally.
    static const fs::path remove_at_exit = dir;
    // atexit takes a plain function, so the lambda can capture nothing and reads the folder from a
    // static. That static is built before this registration, so it is destroyed only after the
    // handler has run. Fail ends in abort, which skips the handler and leaves the folder behind.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(remove_at_exit, ignored);
    });
    return entry::ConfigurationPath((dir / "tarnwick-host").string(), '/');
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ConfigPath();
  {
    // Truncation drops the previous input, and the end of this block closes the stream, so the
    // bytes are in the file before the first reader opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  log::Logger& logger = *fuzz::QuietLogger();

  (void)entry::ReadNetbar(path);

  const std::string address_text = entry::ReadServerAddressText(path);
  // A length equal to the capacity already fails: the text must stay shorter than the buffer.
  if (address_text.size() >= entry::kConfigTextCapacity) Fail("SrvAddr text beyond its buffer");
  const entry::ServerAddress address = entry::ParseServerAddress(address_text);
  // The port counts only for an accepted address; a refused one may hold anything.
  if (address.ok() && (address.endpoint.port() < 1 || address.endpoint.port() > entry::kMaxServerPort)) {
    Fail("server port outside 1 to 65520 accepted");
  }
  (void)entry::ReportServerAddress(address, logger);

  const uint32_t threads = entry::ThreadCount(entry::ReadThreadNum(path));
  if (threads < 1 || threads > entry::kMaxThreadCount) Fail("thread count outside 1 to 500");

  const uint32_t cache = entry::CacheSizeGiB(entry::ReadCacheSize(path), &EightGiB);
  if (cache < 1 || cache > 64) Fail("cache size outside 1 to 64 GiB");

  const std::string read_ahead_text = entry::ReadReadAheadText(path);
  if (read_ahead_text.size() >= entry::kConfigTextCapacity) Fail("pfa2 text beyond its buffer");
  const entry::ReadAheadSettings settings = entry::ParseReadAheadSettings(read_ahead_text);
  // Only a multiple without a segment is contradictory; both zero passes, and so does a segment
  // with a zero multiple.
  if (settings.maxSegment == 0 && settings.multiple != 0) Fail("read-ahead on without a segment");
  entry::LogReadAheadSettings(settings, logger);
  return 0;
}

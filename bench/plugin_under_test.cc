/*
 * Brings one plug-in object up inside this process, asks it for its server's disk list and opens
 * providers on the disks found there. Start must have succeeded before FindDisk or Open is called,
 * since both go through factory_ without checking it. FindDisk turns one line of the list into a
 * BenchDisk, and Open hands that disk's descriptor back to the object. The destructor takes down
 * whatever Start left in factory_.
 */
#include "bench/plugin_under_test.h"

#include <cstring>
#include <filesystem>
#include <sstream>

#include "cache/cache_timings.h"
#include "channel/channel_options.h"
#include "entry/plugin_start.h"
#include "platform/path.h"
#include "tarnwick/callbacks.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"

namespace tarnwick::bench {

namespace {

constexpr uint64_t kSessionValue = 4242;
constexpr uint16_t kHostValue = 7;
constexpr size_t kKeyHexDigits = 2 * kDiskKeySize;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two digits make one byte, high half first: "A7" gives 10 << 4 | 7 = 167. The length is checked
// before the loop, so no index runs past the text. After a bad digit `key` keeps the bytes written
// so far, so a caller must drop it on false.
bool ParseKey(const std::string& hex, uint8_t* key) {
  if (hex.size() != kKeyHexDigits) return false;
  for (size_t i = 0; i < kDiskKeySize; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

PluginUnderTest::PluginUnderTest() : host_(kSessionValue) {}

PluginUnderTest::~PluginUnderTest() {
  // Null when Start was not called or did not succeed; then there is nothing to destroy.
  if (factory_ != nullptr) entry::CDataFactory::Destroy(factory_);
}

bool PluginUnderTest::Start(const SocketAddress& server, uint32_t io_threads, uint64_t cache_bytes,
                            const std::string& log_dir, std::string* error) {
  std::string prefix = (std::filesystem::path(log_dir) / "log" / "TarnwickChannel" / "C").string();
  // Separators that came in with log_dir are converted too, not just the ones joined here.
  for (char& c : prefix) {
    if (c == '/' || c == '\\') c = platform::kPathSeparator;
  }
  if (logger_.Open(prefix) != 0) {
    *error = "cannot open the plug-in's log below " + log_dir;
    return false;
  }
  channel::ChannelOptions options;
  options.logger = &logger_;
  // Peers are not part of this benchmark: any free UDP port.
  options.udp_port = 0;
  cache::CacheTimings timings;
  // The teardown need not wait long for the aging thread.
  timings.aging_end_poll_ms = 20;
  factory_ = new entry::CDataFactory(&host_, server, io_threads, options, timings);
  const Status started = entry::StartAndRegister(factory_, &host_, cache_bytes, kHostValue);
  if (started != kStatusSuccess) {
    // A failed start has torn the object down already.
    factory_ = nullptr;
    std::ostringstream text;
    text << "the plug-in object did not start: status 0x" << std::hex
         << static_cast<uint32_t>(started);
    *error = text.str();
    return false;
  }
  return true;
}

bool PluginUnderTest::FindDisk(uint32_t app, const std::string& name, BenchDisk* disk,
                               std::string* error) {
  std::string answer;
  const ListSink sink([&answer](const void* data, const StatusBlock* status) {
    // The length comes from the status block, so the text needs no terminator. If no data arrives,
    // `answer` stays empty and the disk is reported as not found.
    if (data != nullptr) answer.assign(static_cast<const char*>(data), status->length);
    return Status{0};
  });
  DiskDescriptor query{};
  query.length = kDiskDescriptorMinLength;
  query.app_id = app;
  const Status listed = factory_->RequestList(sink, &query, nullptr);
  if (listed != kStatusSuccess) {
    std::ostringstream text;
    text << "list request failed: status 0x" << std::hex << static_cast<uint32_t>(listed);
    *error = text.str();
    return false;
  }
  // One disk a line: name, key in hexadecimal, size, application id.
  std::istringstream lines(answer);
  std::string line_name, key_hex;
  uint64_t size = 0;
  uint32_t line_app = 0;
  // Ends with the list, or at the first field that does not parse as its type.
  while (lines >> line_name >> key_hex >> size >> line_app) {
    if (line_name != name || line_app != app) continue;
    BenchDisk found;
    found.name = name;
    found.app = app;
    found.size = size;
    found.descriptor.length = kReadParamsLength;
    found.descriptor.app_id = app;
    found.descriptor.disk_size = size;
    // A malformed key ends the search with the same error as a missing disk, and `*disk` keeps its
    // old value.
    if (!ParseKey(key_hex, found.descriptor.disk_key)) break;
    *disk = found;
    return true;
  }
  *error = "disk " + name + " is not in the server's catalogue";
  return false;
}

IDataProvider* PluginUnderTest::Open(const BenchDisk& disk) {
  IDataProvider* provider = nullptr;
  if (factory_->OpenProvider(&disk.descriptor, nullptr, &provider) != kStatusSuccess)
    return nullptr;
  return provider;
}

}  // namespace tarnwick::bench

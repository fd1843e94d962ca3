// What the block cache tests share: a tarnwick-server serving generated
// images (deterministic pseudo-random bytes), or a scripted server the test
// answers by hand, a started plug-in object in this process with a real
// host, and helpers that open disks, read them the way a host does and look
// at the blocks the cache holds.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_timings.h"
#include "cache/data_provider.h"
#include "entry/data_factory.h"
#include "entry/read_ahead_settings.h"
#include "host/plugin_host.h"
#include "host/read_outcome.h"
#include "host/read_waiter.h"
#include "support/data_server.h"
#include "support/image_bytes.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/plugin.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::test {

inline constexpr uint32_t kBlock = 131072;
inline constexpr std::chrono::seconds kReadWait(60);


struct DiskSpec {
  std::string name;
  size_t size;
  uint64_t seed;
  uint32_t app = 1;
};

struct TestDisk {
  std::string name;
  std::string image;
  uint32_t app = 0;
  std::array<uint8_t, 20> key{};
  DiskDescriptor descriptor{};  // 48 bytes, as the host fills it
};

struct ReadResult {
  Status read = 0;         // what Read returned
  bool completed = false;  // a completion came (within the wait)
  host::ReadOutcome outcome;
  std::thread::id thread;      // where the completion ran
  bool before_return = false;  // it ran before Read returned
};

struct ReadSpec {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint16_t flags = 0;                         // host request flags (kRequestFlagNoData)
  uint64_t request_class = 0;                 // kRequestClass254 or anything else
  uint32_t param_flags = 0;                   // read parameter flags (kReadFlagNoReadAhead)
  uint8_t params_length = kReadParamsLength;  // the parameter block's length byte
};

// A host read under way: the record and its parameters stay here until the
// completion has come.
struct StartedRead {
  HostReadRequest request;
  ReadParams params;
  host::ReadWaiter waiter;
  Status read = 0;
  std::atomic<bool> returned{false};
  std::thread::id thread;
  bool before_return = false;
};

// What the cache holds for one block at a moment.
struct BlockView {
  bool indexed = false;
  bool listed = false;
  int32_t state = 0;
  uint16_t origin = 0;
  const uint8_t* data = nullptr;  // for identity checks only
  std::string bytes;              // the valid bytes of a ready block
};

class CacheTest : public ::testing::Test {
 protected:
  // Skips the test when it needs a tarnwick-server and this build has none.
  void SetUp() override;
  void TearDown() override;
  virtual bool NeedsDataServer() const { return true; }

  // Writes the images, starts the server with `server_args` after the disks,
  // starts the plug-in object with `threads` I/O threads, the read-ahead
  // settings `read_ahead` (none by default) and a cache of `cache_bytes`, and
  // learns every disk's key from the server's catalogue.
  void StartCache(const std::vector<DiskSpec>& disks,
                  const std::vector<std::string>& server_args = {}, uint32_t threads = 4,
                  const cache::CacheTimings& timings = cache::CacheTimings(),
                  uint64_t cache_bytes = uint64_t{1} << 30,
                  const entry::ReadAheadSettings& read_ahead = entry::ReadAheadSettings());

  // Starts the plug-in object against `server` (a scripted one), with disks
  // whose images and keys are made up here; nothing is asked of the server.
  void StartScripted(const std::vector<DiskSpec>& disks, const SocketAddress& server,
                     uint32_t threads = 1,
                     const entry::ReadAheadSettings& read_ahead = entry::ReadAheadSettings(),
                     const cache::CacheTimings& timings = cache::CacheTimings());

  const TestDisk& disk(const std::string& name) const { return disks_.at(name); }
  // A provider for the disk, holding one reference for the test (given back
  // by Close).
  IDataProvider* Open(const std::string& name);
  static cache::CDataProvider* Cache(IDataProvider* provider) {
    return cache::CDataProvider::FromInterface(provider);
  }

  // Reads through `provider` as the host does and waits for the completion.
  ReadResult Read(IDataProvider* provider, const TestDisk& disk, const ReadSpec& spec);
  // The same in two steps, for reads that overlap: Start returns once Read
  // has returned (the completion may still be to come), Finish waits for it.
  // The fixture owns the record: one that has not completed stays until the
  // plug-in object is gone, since the cache may still complete it.
  StartedRead* Start(IDataProvider* provider, const TestDisk& disk, const ReadSpec& spec);
  ReadResult Finish(StartedRead* started, std::chrono::milliseconds wait = kReadWait);

  // The image bytes that a read of [offset, offset + length) must return.
  static std::string Expected(const TestDisk& disk, uint64_t offset, uint32_t length) {
    return disk.image.substr(offset, length);
  }
  static std::string Bytes(const ReadResult& result) {
    return std::string(result.outcome.data.begin(), result.outcome.data.end());
  }

  // The block of `provider` at `offset`, as the cache holds it now.
  BlockView Inspect(IDataProvider* provider, uint64_t offset);
  // Waits (bounded) until every fetch batch of `provider` has finished: its
  // user count is back to `idle_users` (1 while registered, 0 after Close(1)).
  bool BatchesDone(IDataProvider* provider, int32_t idle_users = 1);

  // Data requests the server has received so far, and tunnel connections it
  // has accepted (from its statistics); -1 when they cannot be had.
  int64_t ServerDataRequests() { return ServerCount("\"data\":"); }
  int64_t ServerTunnelsOpened() { return ServerCount("\"opened\":"); }
  // The number after `member` in the server's /api/stats answer.
  int64_t ServerCount(const std::string& member);

  host::PluginHost host_{4242};
  entry::CDataFactory* factory_ = nullptr;
  DataServer server_;
  std::map<std::string, TestDisk> disks_;
  std::vector<std::string> image_paths_;

 private:
  std::mutex started_mutex_;
  std::map<StartedRead*, std::unique_ptr<StartedRead>> started_;  // guarded by started_mutex_

  // `check_pushes` off for scripted servers, which speak only the tunnel.
  void StartFactory(const SocketAddress& server, uint32_t threads,
                    const cache::CacheTimings& timings, uint64_t cache_bytes,
                    const entry::ReadAheadSettings& read_ahead, bool check_pushes);
};

// A host read record and its parameters for `disk`.
void MakeRead(const TestDisk& disk, const ReadSpec& spec, HostReadRequest* request,
              ReadParams* params);

}  // namespace tarnwick::test

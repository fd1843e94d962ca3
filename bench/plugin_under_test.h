// PluginUnderTest: the plug-in object started in this process with the
// host library's host (see BenchHost), the way the host program runs it,
// and the disks its data server offers, learnt from the server's catalogue.
//
// The plug-in logs into a directory of the caller's. Only one plug-in object
// may live in a process at a time.
#pragma once

#include <cstdint>
#include <string>

#include "bench/bench_host.h"
#include "entry/data_factory.h"
#include "host/read_completions.h"
#include "log/logger.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/plugin.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::bench {

struct BenchDisk {
  std::string name;
  uint32_t app = 1;
  uint64_t size = 0;
  DiskDescriptor descriptor{};  // as the host fills it
};

class PluginUnderTest {
 public:
  PluginUnderTest();
  // Destroys the plug-in object; every provider must have been closed.
  ~PluginUnderTest();
  PluginUnderTest(const PluginUnderTest&) = delete;
  PluginUnderTest& operator=(const PluginUnderTest&) = delete;

  // Starts the object against `server` with `io_threads` I/O threads and a
  // cache of `cache_bytes`, logging below `log_dir`. False, with the reason,
  // when it does not start.
  bool Start(const SocketAddress& server, uint32_t io_threads, uint64_t cache_bytes,
             const std::string& log_dir, std::string* error);

  // Fills `disk` for the disk `name` of application `app` from the server's
  // catalogue (a list request, as a host makes it).
  bool FindDisk(uint32_t app, const std::string& name, BenchDisk* disk, std::string* error);

  // A provider for `disk` with one reference for the caller, or null.
  IDataProvider* Open(const BenchDisk& disk);

  host::ReadCompletionTable& completions() { return host_.completions(); }
  // The started object.
  entry::CDataFactory& factory() { return *factory_; }

 private:
  BenchHost host_;
  log::Logger logger_;
  entry::CDataFactory* factory_ = nullptr;
};

}  // namespace tarnwick::bench

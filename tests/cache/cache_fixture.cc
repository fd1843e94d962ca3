#include "cache/cache_fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "entry/plugin_start.h"
#include "platform/thread.h"
#include "support/eventually.h"
#include "support/test_log.h"

namespace tarnwick::test {

namespace {

// Expects a valid hex digit and checks nothing. OR with 0x20 folds upper case into lower: 'B'
// (0x42) becomes 'b' (0x62), giving 1 + 10 = 11.
uint8_t HexDigit(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

}  // namespace


// Offset and length go into both structures, and the key comes from the disk, so `disk` must
// already have been through StartCache or StartScripted. The block's own length byte is separate
// from the read length, which lets a test vary one without the other.
void MakeRead(const TestDisk& disk, const ReadSpec& spec, HostReadRequest* request,
              ReadParams* params) {
  // Fields not set below reach the plug-in as zero.
  std::memset(request, 0, sizeof *request);
  request->header = RequestHeader{kRequestTypeData, 0, spec.flags, sizeof(HostReadRequest)};
  request->disk_size = disk.descriptor.disk_size;
  request->request_class = spec.request_class;
  request->read_length = spec.length;
  request->read_offset = spec.offset;
  std::memset(params, 0, sizeof *params);
  params->length = spec.params_length;
  params->read_length = spec.length;
  params->app_id = disk.app;
  params->offset = spec.offset;
  std::memcpy(params->disk_key, disk.key.data(), disk.key.size());
  params->flags = spec.param_flags;
}

void CacheTest::StartFactory(const SocketAddress& server, uint32_t threads,
                             const cache::CacheTimings& timings, uint64_t cache_bytes,
                             const entry::ReadAheadSettings& read_ahead, bool check_pushes) {
  peer::PeerOptions peer;
  peer.check_pushes = check_pushes;
  factory_ = new entry::CDataFactory(&host_, server, threads, TestOptions(), timings, peer);
  // The object takes the settings as it starts.
  entry::g_readAheadSettings = read_ahead;
  const Status started = entry::StartAndRegister(factory_, &host_, cache_bytes, 7);
  entry::g_readAheadSettings = entry::ReadAheadSettings();
  if (started != kStatusSuccess) factory_ = nullptr;
  ASSERT_EQ(started, kStatusSuccess);
}

void CacheTest::StartCache(const std::vector<DiskSpec>& disks,
                           const std::vector<std::string>& server_args, uint32_t threads,
                           const cache::CacheTimings& timings, uint64_t cache_bytes,
                           const entry::ReadAheadSettings& read_ahead) {
  static std::atomic<int> counter{0};
  std::vector<std::string> args;
  for (const DiskSpec& spec : disks) {
    TestDisk disk;
    disk.name = spec.name;
    disk.app = spec.app;
    disk.image = ImageBytes(spec.seed, spec.size);
    const std::string path = UnixTempDirectory() + "/tw_cache_" +
                             std::to_string(platform::CurrentProcessId()) + "_" +
                             std::to_string(counter++) + "_" + spec.name + ".img";
    std::ofstream out(LocalPathOf(path), std::ios::binary);
    out.write(disk.image.data(), static_cast<std::streamsize>(disk.image.size()));
    ASSERT_TRUE(out.good()) << path;
    image_paths_.push_back(path);
    args.push_back("--disk");
    args.push_back(spec.name + "=" + path + ":" + std::to_string(spec.app));
    disks_[spec.name] = std::move(disk);
  }
  args.insert(args.end(), server_args.begin(), server_args.end());
  std::string error;
  ASSERT_TRUE(server_.Start(args, 600, &error)) << error;

  StartFactory(server_.address(), threads, timings, cache_bytes, read_ahead, true);
  if (factory_ == nullptr) return;

  // "name KEYHEX SIZE APPID" per line, for each application's disks.
  std::map<uint32_t, bool> apps;
  for (const DiskSpec& spec : disks) apps[spec.app] = true;
  for (const auto& [app, unused] : apps) {
    std::string answer;
    const ListSink sink([&answer](const void* data, const StatusBlock* status) {
      answer.assign(static_cast<const char*>(data), status->length);
      return Status{0};
    });
    DiskDescriptor query{};
    query.length = kDiskDescriptorMinLength;
    query.app_id = app;
    ASSERT_EQ(factory_->RequestList(sink, &query, nullptr), kStatusSuccess);
    std::istringstream lines(answer);
    std::string name, key_hex;
    uint64_t size = 0;
    uint32_t line_app = 0;
    while (lines >> name >> key_hex >> size >> line_app) {
      auto it = disks_.find(name);
      if (it == disks_.end() || key_hex.size() != 40) continue;
      TestDisk& disk = it->second;
      for (int i = 0; i < 20; ++i) {
        disk.key[i] =
            static_cast<uint8_t>(HexDigit(key_hex[2 * i]) << 4 | HexDigit(key_hex[2 * i + 1]));
      }
      EXPECT_EQ(size, disk.image.size());
      disk.descriptor.length = kReadParamsLength;
      disk.descriptor.app_id = disk.app;
      disk.descriptor.disk_size = size;
      std::memcpy(disk.descriptor.disk_key, disk.key.data(), 20);
    }
  }
  for (const auto& [name, disk] : disks_) {
    ASSERT_NE(disk.descriptor.disk_size, 0u) << name << " is not in the server's catalogue";
  }
}

void CacheTest::StartScripted(const std::vector<DiskSpec>& disks, const SocketAddress& server,
                              uint32_t threads, const entry::ReadAheadSettings& read_ahead,
                              const cache::CacheTimings& timings) {
  for (const DiskSpec& spec : disks) {
    TestDisk disk;
    disk.name = spec.name;
    disk.app = spec.app;
    disk.image = ImageBytes(spec.seed, spec.size);
    // A made-up key, from the same generator as the image.
    const std::string key = ImageBytes(spec.seed ^ 0x5eed, disk.key.size());
    std::memcpy(disk.key.data(), key.data(), disk.key.size());
    disk.descriptor.length = kReadParamsLength;
    disk.descriptor.app_id = disk.app;
    disk.descriptor.disk_size = spec.size;
    std::memcpy(disk.descriptor.disk_key, disk.key.data(), 20);
    disks_[spec.name] = std::move(disk);
  }
  // A script speaks only the tunnel: no one asks it for digests.
  StartFactory(server, threads, timings, uint64_t{1} << 30, read_ahead, false);
}

// Tests that use a scripted server override NeedsDataServer to get past this check.
void CacheTest::SetUp() {
  if (NeedsDataServer() && DataServerPath().empty()) {
    GTEST_SKIP() << "no tarnwick-server for this build";
  }
}

// Also runs after a skip or a failed start, when factory_ is null.
void CacheTest::TearDown() {
  // Must come before started_ is cleared: a read that timed out may still complete into its record
  // while the object lives.
  if (factory_ != nullptr) entry::CDataFactory::Destroy(factory_);
  factory_ = nullptr;
  // No completion can come any more.
  started_.clear();
  for (const std::string& path : image_paths_) std::remove(LocalPathOf(path).c_str());
}

// A failed open is recorded without stopping the test. An unknown name throws from disks_.at.
IDataProvider* CacheTest::Open(const std::string& name) {
  IDataProvider* provider = nullptr;
  EXPECT_EQ(factory_->OpenProvider(&disk(name).descriptor, nullptr, &provider), kStatusSuccess);
  return provider;
}

// The request's address identifies the expected completion, so the record lives on the heap and
// never moves.
StartedRead* CacheTest::Start(IDataProvider* provider, const TestDisk& disk, const ReadSpec& spec) {
  StartedRead* read = nullptr;
  {
    auto started = std::make_unique<StartedRead>();
    read = started.get();
    std::lock_guard<std::mutex> lock(started_mutex_);
    started_.emplace(read, std::move(started));
  }
  MakeRead(disk, spec, &read->request, &read->params);
  host::ReadCompletionSink inner = read->waiter.sink();
  // The waiter's lock orders these writes before Finish reads them.
  EXPECT_EQ(host_.read_completions().Expect(&read->request,
                                            [read, inner](host::ReadOutcome&& outcome) {
                                              read->thread = std::this_thread::get_id();
                                              read->before_return = !read->returned.load();
                                              inner(std::move(outcome));
                                            }),
            kStatusSuccess);
  read->read = provider->Read(&read->request, &read->params);
  read->returned.store(true);
  // A negative status means no completion is awaited, so the expectation is withdrawn.
  if (read->read < 0) host_.read_completions().Cancel(&read->request);
  return read;
}

// A refused read returns at once with completed false. After a timeout the record stays in
// started_; otherwise it is freed here and `started` must not be used again.
ReadResult CacheTest::Finish(StartedRead* started, std::chrono::milliseconds wait) {
  ReadResult result;
  result.read = started->read;
  if (result.read >= 0) {
    result.completed = started->waiter.Wait(wait, &result.outcome);
    if (!result.completed) {
      ADD_FAILURE() << "no completion for a read at " << started->params.offset;
      return result;
    }
    result.thread = started->thread;
    result.before_return = started->before_return;
  }
  std::lock_guard<std::mutex> lock(started_mutex_);
  started_.erase(started);
  return result;
}

ReadResult CacheTest::Read(IDataProvider* provider, const TestDisk& disk, const ReadSpec& spec) {
  return Finish(Start(provider, disk, spec));
}

// A block that is not found gives a default view, with indexed false.
BlockView CacheTest::Inspect(IDataProvider* provider, uint64_t offset) {
  BlockView view;
  cache::CacheBlock* block = Cache(provider)->FindBlock(static_cast<int64_t>(offset));
  if (block == nullptr) return view;
  view.indexed = true;
  view.listed = factory_->block_cache().lru().Contains(block);
  view.state = block->state.load();
  view.origin = block->origin.load();
  view.data = block->data.load();
  // A positive state is the number of valid bytes, so it is also the length to copy.
  if (view.state > 0 && view.data != nullptr) {
    view.bytes.assign(reinterpret_cast<const char*>(view.data), static_cast<size_t>(view.state));
  }
  // Gives back the reference from FindBlock, and only after the bytes are copied. From here on
  // view.data may be compared but not read through.
  cache::DropBlockRef(block);
  return view;
}

// The count must match exactly, so any further user the test itself holds has to be included in
// `idle_users`.
bool CacheTest::BatchesDone(IDataProvider* provider, int32_t idle_users) {
  return Eventually([&] { return Cache(provider)->user_count() == idle_users; },
                    std::chrono::milliseconds(kReadWait));
}

// Finds the first occurrence of `member` in the raw reply, so it must include the quotes and
// colon: with "data": and a reply holding "data":12, the conversion stops at the comma and gives
// 12.
int64_t CacheTest::ServerCount(const std::string& member) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server_.port()), error);
  if (error) return -1;
  const std::string request =
      "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request), error);
  std::string reply;
  char chunk[4096];
  for (;;) {
    const size_t got = socket.read_some(boost::asio::buffer(chunk), error);
    // Appended before the error check. "Connection: close" has the server end the stream, and that
    // end of file is the error that normally leaves the loop.
    reply.append(chunk, got);
    if (error) break;
  }
  const size_t at = reply.find(member);
  if (at == std::string::npos) return -1;
  return std::stoll(reply.substr(at + member.size()));
}

}  // namespace tarnwick::test

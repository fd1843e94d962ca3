// Several threads submit thousands of requests to a real tarnwick-server that
// drops connections and breaks replies: every request ends in exactly one
// OnReply, and every data reply holds the image's own bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/data_server.h"
#include "channel/fake_factory.h"
#include "channel/reply_context.h"
#include "channel/tcp_client.h"
#include "platform/thread.h"

namespace tarnwick::test {
namespace {

using channel::kBlockBufferSize;
using channel::ReplyContext;

// Puts 8000 mixed requests through one client while the server injects faults, and checks each
// reply as it arrives. The fixture writes a pseudo-random image that the server exports as a disk,
// and a short-lived first client fetches the disk's key for the read requests. Each record carries
// its index in the tail, by which OnReply finds the request, compares the data and notes the
// result before giving the memory back. The test waits for the replies before it stops the client,
// then allows just the number of failures that the fault case predicts.
constexpr uint32_t kAppId = 7;
// Must stay a multiple of 8, because SetUp fills the image in steps of 8 bytes.
constexpr size_t kImageSize = 8u << 20;
constexpr int kSubmitters = 4;
constexpr int kPerSubmitter = 2000;

enum class Kind { kBlock, kHostRead, kList, kEcho };

// The I/O threads write the atomics and the test reads them at the end. The reply count is a
// number and not a flag, so that a second reply shows.
struct StressRequest {
  TestRecord record;
  Kind kind = Kind::kBlock;
  uint64_t offset = 0;
  uint32_t length = 0;
  std::string echo;
  std::atomic<int> replies{0};
  std::atomic<int32_t> status{0};
  std::atomic<bool> good{false};
};

// An xorshift step. The state must not be zero, since zero would only yield zero again; fixed
// seeds make each run use the same image and requests.
uint64_t NextRandom(uint64_t* state) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return *state = x;
}

// Checks each completion against the image as it comes, and gives
// everything back as the plug-in object does.
class StressFactory : public IFactory {
 public:
  StressFactory(const std::string& image, std::vector<std::unique_ptr<StressRequest>>& requests)
      : image_(image), requests_(requests) {}

  // Has to be called before Start, because OnReply frees memory through this pointer.
  void Attach(channel::tcp_client* client) { client_ = client; }

  // The order matters: check the data, store the result, free the body, free the context, and only
  // then count the reply. The body is reached through the context, so the context goes last.
  void OnReply(void* reply_context, void* connection) override {
    auto* context = static_cast<ReplyContext*>(reply_context);
    uint32_t index = 0;
    std::memcpy(&index, reinterpret_cast<const TestRecord*>(context->record)->tail, sizeof(index));
    StressRequest& request = *requests_.at(index);
    const Status status = context->status_block.status;
    const uint32_t length = context->status_block.length;
    const auto* data = reinterpret_cast<const char*>(context->data);
    // A failed reply leaves good false and skips the comparison; its status is kept for the test
    // to judge.
    bool good = status == kStatusSuccess && connection != nullptr && data != nullptr;
    if (good) {
      switch (request.kind) {
        case Kind::kBlock:
        case Kind::kHostRead:
          // The length is compared first, so a wrong one never makes memcmp run past the image.
          good = length == request.length &&
                 std::memcmp(data, image_.data() + request.offset, length) == 0;
          break;
        case Kind::kList:
          // With position 0, rfind matches only at the start, which makes this a prefix test.
          good = std::string(data, length).rfind("stress ", 0) == 0;
          break;
        case Kind::kEcho:
          good = std::string(data, length) == request.echo;
          break;
      }
    }
    request.status.store(status);
    request.good.store(good);
    request.replies.fetch_add(1);

    if (context->data != nullptr) {
      // The record's size word tells where the body came from: zero means a block buffer from this
      // factory, anything else the client's heap. The test gives block reads 0 and the other kinds
      // 96.
      if (context->record->size != 0) {
        client_->heap().Free(context->data);
      } else {
        FreeBlockBuffer(context->data);
      }
    }
    // Contexts of data requests belong to the client's pool, the others to its heap, so the type
    // must be read before the context is freed.
    if (context->record->type == kRequestTypeData) {
      client_->context_pool().Free(context);
    } else {
      client_->heap().Free(context);
    }
    // Counted after the frees, so that WaitAll returns with the memory already given back. Taking
    // the mutex keeps the notify from falling between the waiter's check and its sleep, where it
    // would be lost.
    if (done_.fetch_add(1) + 1 >= requests_.size()) {
      std::lock_guard<std::mutex> hold(mutex_);
      all_done_.notify_all();
    }
  }

  void* AllocBlockBuffer() override {
    blocks_out_.fetch_add(1);
    return new uint8_t[kBlockBufferSize];
  }
  void FreeBlockBuffer(void* buffer) override {
    blocks_out_.fetch_sub(1);
    delete[] static_cast<uint8_t*>(buffer);
  }
  void OnDatagram(const SocketAddress*, const void*, size_t) override {}

  bool WaitAll(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    return all_done_.wait_for(hold, limit, [&] { return done_.load() >= requests_.size(); });
  }
  int blocks_out() const { return blocks_out_.load(); }

 private:
  const std::string& image_;
  std::vector<std::unique_ptr<StressRequest>>& requests_;
  channel::tcp_client* client_ = nullptr;
  std::atomic<size_t> done_{0};
  std::atomic<int> blocks_out_{0};
  std::mutex mutex_;
  std::condition_variable all_done_;
};

// Asks the server for the disk's line and returns its key.
bool ReadDiskKey(const SocketAddress& server, uint8_t key[20], std::string* error) {
  // The record outlives the client, which completes it at the latest when
  // it goes.
  TestRecord record = MakeRecord(kRequestTypeList, 0, 0, 72, kAppId);
  FakeFactory factory;
  // Declared after the record and the factory, so it is destroyed before them, also on the early
  // returns.
  channel::tcp_client client(&factory, server, 1, 2, TestOptions());
  factory.Attach(&client);
  if (client.Start() != kStatusSuccess) return false;
  if (client.Submit(&record.header, nullptr, nullptr) != kStatusSuccess) return false;
  if (!factory.WaitForReplies(1)) {
    *error = "no answer to the list request";
    return false;
  }
  client.Stop();
  const Completion got = factory.replies()[0];
  // "stress KEYHEX SIZE APPID\n"
  const size_t space = got.data.find(' ');
  // The key takes 40 hex digits after the space. With the space at 6 the answer needs at least 47
  // characters, and the last pair read below is at 45 and 46.
  if (got.status != kStatusSuccess || space == std::string::npos ||
      got.data.size() < space + 41) {
    *error = "list answer: '" + got.data + "'";
    return false;
  }
  for (int i = 0; i < 20; ++i) {
    key[i] = static_cast<uint8_t>(std::stoi(got.data.substr(space + 1 + 2 * i, 2), nullptr, 16));
  }
  return true;
}

struct StressCase {
  const char* name;
  std::vector<std::string> faults;
  int failures;  // requests that must fail, with kStatusBodyReadFailed
};

class ChannelStressTest : public testing::TestWithParam<StressCase> {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, which is why it
    // checks for an empty path.
    if (DataServerPath().empty()) {
      GTEST_SKIP() << "no Linux tarnwick-server for this build (set TARNWICK_LINUX_SERVER)";
    }
    image_.resize(kImageSize);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < image_.size(); i += 8) {
      const uint64_t value = NextRandom(&state);
      std::memcpy(&image_[i], &value, 8);
    }
    static std::atomic<int> counter{0};
    // Process id, clock and counter together keep test processes that run side by side from
    // sharing an image file.
    image_path_ = UnixTempDirectory() + "/tw_stress_" +
                  std::to_string(platform::CurrentProcessId()) + "_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                  "_" + std::to_string(counter++) + ".img";
    // The server gets image_path_ itself, while this process opens the file by its local form. The
    // stream closes at the end of SetUp, before the server starts.
    std::ofstream out(LocalPathOf(image_path_), std::ios::binary);
    out.write(image_.data(), static_cast<std::streamsize>(image_.size()));
    ASSERT_TRUE(out.good()) << image_path_;
  }
  void TearDown() override {
    if (!image_path_.empty()) std::remove(LocalPathOf(image_path_).c_str());
  }

  std::string image_;
  std::string image_path_;
};

TEST_P(ChannelStressTest, EveryRequestEndsInOneReplyWithTheImagesBytes) {
  const StressCase c = GetParam();
  DataServer server;
  std::vector<std::string> args = {"--threads", "4", "--disk",
                                   "stress=" + image_path_ + ":" + std::to_string(kAppId)};
  args.insert(args.end(), c.faults.begin(), c.faults.end());
  std::string error;
  ASSERT_TRUE(server.Start(args, 120, &error)) << error;
  uint8_t key[20];
  ASSERT_TRUE(ReadDiskKey(server.address(), key, &error)) << error;

  // Every request is made before the first is submitted: records must stay
  // put until their replies.
  std::vector<std::unique_ptr<StressRequest>> requests;
  uint64_t state = 12345;
  for (uint32_t i = 0; i < kSubmitters * kPerSubmitter; ++i) {
    auto request = std::make_unique<StressRequest>();
    const uint64_t r = NextRandom(&state);
    // Of each eight requests, four are block reads, two host reads, one a list and one an echo:
    // 4000, 2000, 1000 and 1000 in all.
    switch (i % 8) {
      case 0: case 1: case 2: case 3:
        request->kind = Kind::kBlock;
        // Between 1 and the size of a block buffer, so a read is never empty and its body always
        // fits.
        request->length = 1 + static_cast<uint32_t>(r % kBlockBufferSize);
        break;
      case 4: case 5:
        request->kind = Kind::kHostRead;
        request->length = 1 + static_cast<uint32_t>(r % 300000);
        break;
      case 6:
        request->kind = Kind::kList;
        break;
      default:
        request->kind = Kind::kEcho;
        // Up to the server's largest request, so that writes take several steps.
        request->echo.assign(1 + r % 60000, static_cast<char>('a' + i % 26));
        break;
    }
    // Keeps the read inside the image. For a length of 300000 the offset is at most 8088607, so
    // the read ends by 8388607 of 8388608 bytes. The shift takes other bits of r than the length
    // mostly depends on.
    if (request->length != 0) request->offset = (r >> 20) % (kImageSize - request->length);
    const bool data = request->kind == Kind::kBlock || request->kind == Kind::kHostRead;
    const uint8_t type = data ? kRequestTypeData
                              : request->kind == Kind::kList ? kRequestTypeList
                                                             : kRequestTypePluginMessage;
    const uint32_t size_word = request->kind == Kind::kBlock ? 0 : 96;
    request->record = MakeRecord(type, request->kind == Kind::kEcho ? kMessageKindChannel : 0, 0,
                                 size_word, data ? kImageSize : kAppId);
    // OnReply reads this index back to find the request. Moving the pointer into the vector leaves
    // the record where it is, even when the vector grows.
    std::memcpy(request->record.tail, &i, sizeof(i));
    requests.push_back(std::move(request));
  }

  StressFactory factory(image_, requests);
  {
    // Lives in an inner scope, so the client is gone before the results are read, while the
    // factory and the requests outlive it.
    channel::tcp_client client(&factory, server.address(), 1, 6, TestOptions());
    factory.Attach(&client);
    ASSERT_EQ(client.Start(), kStatusSuccess);
    std::atomic<int> refused{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
      // t is captured by value because the loop changes it. Thread 3 takes requests 6000 to 7999,
      // so no two threads submit the same one.
      submitters.emplace_back([&, t] {
        for (int n = 0; n < kPerSubmitter; ++n) {
          StressRequest& request = *requests[static_cast<size_t>(t * kPerSubmitter + n)];
          Status status;
          if (request.kind == Kind::kEcho) {
            status = client.SubmitNamed(&request.record.header, "echo", request.echo.data(),
                                        static_cast<uint32_t>(request.echo.size()));
          } else if (request.kind == Kind::kList) {
            status = client.Submit(&request.record.header, nullptr, nullptr);
          } else {
            // The block ends with this branch, so Submit must be done with its bytes when it
            // returns. The record and the echo text stay alive in requests.
            const ReadBlock block = MakeReadBlock(request.length, request.offset, key);
            status = client.Submit(&request.record.header, block.bytes, nullptr);
          }
          if (status != kStatusSuccess) refused.fetch_add(1);
        }
      });
    }
    for (auto& thread : submitters) thread.join();
    ASSERT_EQ(refused.load(), 0);
    // Has to come before Stop, which would cancel whatever is still open and turn slow requests
    // into failures.
    ASSERT_TRUE(factory.WaitAll(std::chrono::seconds(240)));
    client.Stop();
  }

  int failed = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const StressRequest& request = *requests[i];
    // WaitAll only counts replies in total, so a duplicate could hide a missing one there; the
    // count per request shows both.
    ASSERT_EQ(request.replies.load(), 1) << "request " << i;
    if (request.good.load()) continue;
    ++failed;
    const bool data = request.kind == Kind::kBlock || request.kind == Kind::kHostRead;
    // Only a read whose body broke off may fail. List and echo requests must succeed under each
    // fault.
    EXPECT_TRUE(data && request.status.load() == kStatusBodyReadFailed)
        << "request " << i << " status 0x" << std::hex << request.status.load();
  }
  EXPECT_EQ(failed, c.failures);
  EXPECT_EQ(factory.blocks_out(), 0);
}

// Dropped connections alone cost no request, since those in flight are written again. A body cut
// short fails its one read, and the unknown id only forces a new connection, hence 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Faults, ChannelStressTest,
    testing::Values(StressCase{"DropEvery40Replies", {"--drop-after", "40"}, 0},
                    StressCase{"CutBodyAndUnknownId",
                               {"--drop-after", "300", "--cut-body-at", "500", "--unknown-id-at",
                                "900"},
                               1}),
    [](const testing::TestParamInfo<StressCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::test

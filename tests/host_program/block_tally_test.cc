// The host's count of the blocks that reached the plug-in's cache: the tally
// itself, the provider wrapper that sees reads complete, and the handler
// wrapper that sees pushes stored, each against stand-ins for the plug-in.
#include "host/program/block_tally.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "gtest/gtest.h"
#include "host/http/http_server.h"
#include "host/plugin_host.h"
#include "host/program/host_disks.h"
#include "host/program/push_tally.h"
#include "host/program/tallied_provider.h"
#include "host/read_target.h"

namespace tarnwick::host {
namespace {

// Feeds reads and pushes into a BlockTally for a small disk and compares the counts with
// hand-worked ones. Reads are first recorded directly, then through TalliedProvider, which must
// see a completion before it counts and still pass it on to the record's own target. Pushes
// likewise go in directly and then through a wrapped HTTP handler, where the plug-in's answer
// decides whether they count. The last tests cover the parsing of push bodies, which Body builds
// byte by byte.
constexpr uint64_t kBlock = 131072;
constexpr char kKeyHex[] = "0102030405060708090A0B0C0D0E0F1011121314";

// One disk of 3 blocks and 100 bytes (4 blocks), key kKeyHex.
std::vector<HostDisk> OneDisk() {
  // The count of skipped lines is required by the call but not checked. The size written is 3 *
  // 131072 + 100 = 393316 bytes, so block 3 holds just 100 bytes.
  size_t skipped = 0;
  return ParseCatalogue(std::string("d ") + kKeyHex + " " + std::to_string(3 * kBlock + 100) + " 1",
                        &skipped);
}

void KeyOf(const HostDisk& disk, uint8_t (&key)[kDiskKeySize]) {
  std::memcpy(key, disk.key.data(), kDiskKeySize);
}

struct ReadCase {
  const char* what;
  uint64_t offset;
  uint64_t length;
  uint64_t blocks;  // counted
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.what; }

class TallyReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TallyReadTest, CountsTheBlocksTheReadTouchedWithinTheDisk) {
  const ReadCase& c = GetParam();
  BlockTally tally(OneDisk());
  tally.RecordRead(0, c.offset, c.length);
  const BlockCounts counts = tally.CountsOf(0);
  EXPECT_EQ(counts.read, c.blocks);
  EXPECT_EQ(counts.pushed, 0u);
  // With no pushes, the union of read and pushed blocks is the read blocks alone.
  EXPECT_EQ(counts.held, c.blocks);
}

// Blocks are counted by the bytes touched: a 2-byte read at 131071 ends in block 1 and counts 2. A
// read of 3 blocks from block 1 would end at 524288, past the disk's end, yet counts blocks 1, 2
// and 3. The case names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reads, TallyReadTest,
    ::testing::Values(ReadCase{"one_byte", 0, 1, 1}, ReadCase{"across_a_boundary", kBlock - 1, 2, 2},
                      ReadCase{"one_whole_block", kBlock, kBlock, 1},
                      ReadCase{"the_short_last_block", 3 * kBlock + 50, 50, 1},
                      ReadCase{"beyond_the_end", kBlock, 3 * kBlock, 3},
                      ReadCase{"just_below_the_direct_size", 0, kUncachedReadBytes - 1, 4},
                      // Goes to the data server past the cache.
                      ReadCase{"the_direct_size", 0, kUncachedReadBytes, 0},
                      ReadCase{"nothing", kBlock, 0, 0},
                      ReadCase{"far_past_the_end", uint64_t{1} << 63, kBlock, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(BlockTallyTest, CountsDistinctBlocksAndTheirUnion) {
  std::vector<HostDisk> disks = OneDisk();
  disks.push_back(disks.front());
  disks.back().key[0] ^= 0xFF;  // a second disk of another key
  BlockTally tally(disks);
  uint8_t key[kDiskKeySize];
  KeyOf(disks[0], key);

  tally.RecordRead(0, 0, 2 * kBlock);
  tally.RecordRead(0, kBlock, 100);  // again
  tally.RecordPush(key, kBlock, kBlock);  // read before
  tally.RecordPush(key, 3 * kBlock, 100);  // the disk's short last block
  tally.RecordPush(key, 3 * kBlock, 100);  // again
  const BlockCounts counts = tally.CountsOf(0);
  EXPECT_EQ(counts.read, 2u);
  EXPECT_EQ(counts.pushed, 2u);
  EXPECT_EQ(counts.held, 3u);
  // Bytes as the pushes carried them, each push counted.
  EXPECT_EQ(tally.PushedBytesOf(0), kBlock + 200u);
  const BlockCounts other = tally.CountsOf(1);
  EXPECT_EQ(other.held, 0u);
  EXPECT_EQ(tally.PushedBytesOf(1), 0u);
  EXPECT_EQ(tally.other_pushes(), 0u);
}

TEST(BlockTallyTest, PushedBytesAreSummedPerPusherUpToTheCap) {
  BlockTally tally(OneDisk());
  uint8_t key[kDiskKeySize];
  KeyOf(OneDisk()[0], key);
  using Sums = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ(tally.PushedBytesBySenderOf(0), Sums{});
  tally.RecordPush(key, 0, kBlock, 0x7F000002);
  tally.RecordPush(key, kBlock, kBlock, 0x7F000001);
  tally.RecordPush(key, 2 * kBlock, 100, 0x7F000002);
  tally.RecordPush(key, 0, kBlock);  // pusher unknown
  EXPECT_EQ(tally.PushedBytesBySenderOf(0),
            (Sums{{0, kBlock}, {0x7F000001, kBlock}, {0x7F000002, kBlock + 100}}));
  EXPECT_EQ(tally.PushedBytesBySenderOf(1), Sums{});

  // Past the cap, new pushers are summed under 0; the known ones still count.
  for (uint32_t i = 0; i < kMaxPushSenders; ++i) tally.RecordPush(key, 0, 1, 0x0A000000 + i);
  tally.RecordPush(key, 0, 7, 0x7F000001);
  const Sums sums = tally.PushedBytesBySenderOf(0);
  EXPECT_EQ(sums.size(), kMaxPushSenders + 1);
  // Two addresses were known: the last two of the loop's did not fit.
  EXPECT_EQ(sums.front(), (std::pair<uint32_t, uint64_t>{0, kBlock + 2}));
  uint64_t total = 0;
  for (const auto& [sender, bytes] : sums) total += bytes;
  EXPECT_EQ(total, tally.PushedBytesOf(0));
  const auto known = std::find_if(sums.begin(), sums.end(),
                                  [](const auto& sum) { return sum.first == 0x7F000001; });
  ASSERT_NE(known, sums.end());
  EXPECT_EQ(known->second, kBlock + 7);
}

TEST(BlockTallyTest, PushesThatAreNoBlockOfADiskAreCountedApart) {
  BlockTally tally(OneDisk());
  uint8_t key[kDiskKeySize];
  KeyOf(OneDisk()[0], key);
  tally.RecordPush(key, kBlock + 512, kBlock);  // not a block's offset
  tally.RecordPush(key, 4 * kBlock, kBlock);    // past the end
  key[19] ^= 1;
  tally.RecordPush(key, 0, kBlock);  // another disk
  EXPECT_EQ(tally.CountsOf(0).pushed, 0u);
  EXPECT_EQ(tally.PushedBytesOf(0), 0u);
  EXPECT_EQ(tally.other_pushes(), 3u);
}

// Where a read's completion would have gone without the tally.
class RecordingTarget final : public ReadTarget {
 public:
  void OnReadComplete(HostReadRequest* request, const StatusBlock* status,
                      const void* data) override {
    ++calls;
    seen_request = request;
    // The status is copied because it may be gone after the call; the data pointer is kept just
    // for comparison and is not read.
    seen_status = *status;
    seen_data = data;
  }

  int calls = 0;
  HostReadRequest* seen_request = nullptr;
  StatusBlock seen_status{};
  const void* seen_data = nullptr;
};

// The plug-in's provider: completes each read as told, at once or later on
// a thread of its own.
class FakeProvider final : public IDataProvider {
 public:
  explicit FakeProvider(PluginHost* host) : host_(host) {}
  ~FakeProvider() {
    // Destroying a thread that is still joinable would end the process, so an early exit from a
    // test must join here.
    if (later_.joinable()) later_.join();
  }

  void Close(uint32_t flag) override { closed_with = flag; }
  Status Read(HostReadRequest* request, const ReadParams*) override {
    if (completes) {
      if (completes_later) {
        // The thread uses the request, outcome and data after Read has returned, so they must stay
        // alive and unchanged until WaitForLater. A second deferred read before that would assign
        // over a joinable thread and end the process.
        later_ = std::thread([this, request] { host_->Complete(request, &outcome, data); });
      } else {
        // The completion arrives while the wrapper is still inside Read, so the wrapper must be
        // ready for it before it calls the plug-in.
        host_->Complete(request, &outcome, data);
      }
    }
    return result;
  }
  // Joining also makes what the completion thread wrote visible to the test, whose fields have no
  // lock.
  void WaitForLater() {
    if (later_.joinable()) later_.join();
  }

  Status result = kStatusPending;
  bool completes = true;
  bool completes_later = false;
  StatusBlock outcome{};
  const void* data = nullptr;
  // Starts at a value the test does not pass, so a Close that is not forwarded shows.
  uint32_t closed_with = 99;

 private:
  PluginHost* const host_;
  std::thread later_;
};

struct CompletionCase {
  const char* what;
  Status result;  // of Read
  bool completes;
  bool later;
  Status status;  // of the completion
  uint32_t delivered;
  bool counted;
};

void PrintTo(const CompletionCase& c, std::ostream* out) { *out << c.what; }

class TalliedProviderTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(TalliedProviderTest, CountsOnlyWholeSuccessfulReadsAndPassesTheCompletionOn) {
  const CompletionCase& c = GetParam();
  constexpr uint32_t kLength = 2 * kBlock;
  PluginHost host;
  BlockTally tally(OneDisk());
  FakeProvider plugin(&host);
  plugin.result = c.result;
  plugin.completes = c.completes;
  plugin.completes_later = c.later;
  plugin.outcome = StatusBlock{c.status, c.delivered};
  static const char kData[] = "data";
  plugin.data = kData;
  DiskFigures figures;
  // No limit a busy machine could reach: at once is at once here.
  TalliedProvider provider(&plugin, &host, &tally, 0, &figures, nullptr, std::chrono::hours(1));

  HostReadRequest request{};
  RecordingTarget target;
  SetReadTarget(&request, &target);
  ReadParams params{};
  params.offset = kBlock;
  params.read_length = kLength;
  EXPECT_EQ(provider.Read(&request, &params), c.result);
  plugin.WaitForLater();

  EXPECT_EQ(ReadTargetOf(&request), &target) << "the record's target is put back";
  EXPECT_EQ(tally.CountsOf(0).read, c.counted ? 2u : 0u);
  // A read completed inside the call did not wait; one completed later on
  // another thread did. Failed reads are neither.
  const DiskCounts counts = figures.Counts();
  EXPECT_EQ(counts.reads_no_wait, c.counted && !c.later ? 1u : 0u);
  EXPECT_EQ(counts.reads_waited, c.counted && c.later ? 1u : 0u);
  EXPECT_EQ(target.calls, c.completes ? 1 : 0);
  if (c.completes) {
    EXPECT_EQ(target.seen_request, &request);
    EXPECT_EQ(target.seen_status.status, c.status);
    EXPECT_EQ(target.seen_status.length, c.delivered);
    EXPECT_EQ(target.seen_data, kData);
  }
  provider.Close(1);
  EXPECT_EQ(plugin.closed_with, 1u);
}

// The short case delivers 262143 of 262144 bytes with a success status and still counts nothing,
// so status alone does not decide.
INSTANTIATE_TEST_SUITE_P(
    Completions, TalliedProviderTest,
    ::testing::Values(
        CompletionCase{"whole", kStatusPending, true, false, kStatusSuccess, 2 * kBlock, true},
        CompletionCase{"whole_later", kStatusPending, true, true, kStatusSuccess, 2 * kBlock, true},
        CompletionCase{"failed", kStatusPending, true, false, static_cast<Status>(0xC0000185),
                       0, false},
        CompletionCase{"short", kStatusPending, true, false, kStatusSuccess, 2 * kBlock - 1, false},
        // Refused: no completion comes.
        CompletionCase{"refused", static_cast<Status>(0xC000000D), false, false, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(TalliedProviderFiguresTest, AReadAtOnceButSlowerThanTheLimitWaitedAndOneWithoutDataIsNot) {
  PluginHost host;
  BlockTally tally(OneDisk());
  FakeProvider plugin(&host);
  plugin.outcome = StatusBlock{kStatusSuccess, 4096};
  static const char kData[4096] = {};
  plugin.data = kData;
  DiskFigures figures;
  TalliedProvider provider(&plugin, &host, &tally, 0, &figures, nullptr, std::chrono::nanoseconds(0));
  HostReadRequest request{};
  RecordingTarget target;
  SetReadTarget(&request, &target);
  ReadParams params{};
  params.read_length = 4096;
  EXPECT_EQ(provider.Read(&request, &params), kStatusPending);
  EXPECT_EQ(figures.Counts().reads_waited, 1u);

  // The read-ahead probe of a split read brings no data: not a read of its own.
  request.header.flags = kRequestFlagNoData;
  plugin.outcome = StatusBlock{kStatusSuccess, 4096};
  EXPECT_EQ(provider.Read(&request, &params), kStatusPending);
  EXPECT_EQ(target.calls, 2);
  const DiskCounts counts = figures.Counts();
  EXPECT_EQ(counts.reads_waited, 1u);
  EXPECT_EQ(counts.reads_no_wait, 0u);
}

// The real session under the plug-in's handler.
class FakeSession final : public IHttpSession {
 public:
  bool Respond(uint32_t status, const char*, const char* body, std::size_t length) override {
    ++responses;
    answered_status = status;
    answer.assign(body, length);
    if (on_respond) on_respond();
    return respond_result;
  }
  const void* GetBody(std::size_t* length) override {
    *length = body.size();
    return body.data();
  }
  IHttpReqPack* GetRequest() override { return nullptr; }
  bool SendRaw(const void*, std::size_t, const SendCompletion&) override { return false; }

  std::string body;
  // Runs as the answer reaches this session (the pusher then has it).
  std::function<void()> on_respond;
  bool respond_result = true;
  int responses = 0;
  uint32_t answered_status = 0;
  std::string answer;
};

// The plug-in's handler: answers `answer` and says what it was given.
struct FakeHandler {
  // Pointers, because HttpHandler holds its own copy of this object; through them the copy still
  // reads the test's answer and reports into the test's variable. Both must outlive the handler.
  const std::string* answer;
  IHttpSession** seen;

  bool operator()(IHttpSession* session, http_verb, const char*, std::size_t) const {
    *seen = session;
    return session->Respond(200, "application/json; charset=utf-8", answer->data(), answer->size());
  }
};

// Builds a push body: a descriptor of d bytes whose first byte is d, 16 bytes of fields, then the
// data. The key takes bytes 24 to 43, so it needs d of at least 44. The fields hold the offset in
// bytes 0 to 7 and the length in 12 to 15, low byte first. With d 44 and length 100 the body is 44
// + 16 + 100 = 160 bytes. d must not be 0, as byte 0 is written.
std::string Body(const HostDisk& disk, uint8_t d, uint64_t offset, uint32_t length) {
  std::string body(d, '\0');
  body[0] = static_cast<char>(d);
  if (d >= 44) std::memcpy(&body[24], disk.key.data(), kDiskKeySize);
  std::string fields(16, '\0');
  for (size_t i = 0; i < 8; ++i) fields[i] = static_cast<char>(offset >> (8 * i));
  for (size_t i = 0; i < 4; ++i) fields[12 + i] = static_cast<char>(length >> (8 * i));
  return body + fields + std::string(length, 'x');
}

struct PushCase {
  const char* what;
  http_verb verb;
  std::string answer;
  uint8_t d;
  uint64_t offset;
  bool counted;
  // The answer kind counted for the disk (taken, bad digest, pending).
  PushAnswerCounts answers = {};
};

void PrintTo(const PushCase& c, std::ostream* out) { *out << c.what; }

class PushTallyTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushTallyTest, CountsAPushWhenThePluginSaysItStoredIt) {
  const PushCase& c = GetParam();
  const std::vector<HostDisk> disks = OneDisk();
  BlockTally tally(disks);
  IHttpSession* seen = nullptr;
  const HttpHandler tallied = TallyPushes(HttpHandler(FakeHandler{&c.answer, &seen}), &tally);
  FakeSession session;
  session.body = Body(disks[0], c.d, c.offset, 100);
  session.respond_result = false;  // handed back as the plug-in got it
  // A status asked for once the pusher has its answer shows the push.
  uint64_t pushed_at_answer = 99;
  session.on_respond = [&] { pushed_at_answer = tally.CountsOf(0).pushed; };

  const char target[] = "/VorEzoRoduvad/post_file_data";
  EXPECT_FALSE(tallied(&session, c.verb, target, sizeof target - 1));
  EXPECT_EQ(session.responses, 1);
  EXPECT_EQ(session.answer, c.answer);
  EXPECT_EQ(pushed_at_answer, c.counted ? 1u : 0u);
  EXPECT_EQ(tally.CountsOf(0).pushed, c.counted ? 1u : 0u);
  // The bytes the push carried, not a whole block.
  EXPECT_EQ(tally.PushedBytesOf(0), c.counted ? 100u : 0u);
  const PushAnswerCounts answers = tally.AnswersOf(0);
  EXPECT_EQ(answers.taken, c.answers.taken);
  EXPECT_EQ(answers.bad_digest, c.answers.bad_digest);
  EXPECT_EQ(answers.pending, c.answers.pending);
  if (c.verb != http_verb::post) {
    EXPECT_EQ(seen, &session) << "the real session, untouched";
  }
}

const std::string kStored(kStoredPushAnswer);

INSTANTIATE_TEST_SUITE_P(
    Answers, PushTallyTest,
    ::testing::Values(
        PushCase{"stored", http_verb::post, kStored, 44, kBlock, true, {1, 0, 0}},
        PushCase{
            "stored_48_byte_descriptor", http_verb::post, kStored, 48, 2 * kBlock, true, {1, 0, 0}},
        PushCase{"bad_digest",
                 http_verb::post,
                 "{\"code\":\"0x80096010\",\"cmd\":\"post_file_data\",\"msg\":\"bad digest\"}",
                 44,
                 kBlock,
                 false,
                 {0, 1, 0}},
        PushCase{"pending",
                 http_verb::post,
                 "{\"code\":\"0x8000000A\",\"cmd\":\"post_file_data\",\"msg\":\"digest "
                 "pending\"}",
                 44,
                 kBlock,
                 false,
                 {0, 0, 1}},
        PushCase{"already_cached", http_verb::post,
                 "{\"code\":\"0xC0000154\",\"cmd\":\"post_file_data\"}", 44, kBlock, false},
        PushCase{"refused_body", http_verb::post,
                 "{\"code\":\"0x80070057\",\"cmd\":\"post_file_data\",\"msg\":\"data too small, "
                 "len:40\"}",
                 44, kBlock, false},
        // The key does not fit a descriptor this short.
        PushCase{"short_descriptor", http_verb::post, kStored, 40, kBlock, false},
        PushCase{"not_a_post", http_verb::get, kStored, 44, kBlock, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(PushTallyTableTest, ReplacesThePluginsHandlerInTheTable) {
  const std::vector<HostDisk> disks = OneDisk();
  BlockTally tally(disks);
  HttpHandlerTable table;
  // With no peer handler in the table there is nothing to wrap, and the call says so; it has to
  // follow the plug-in's registration.
  EXPECT_FALSE(TallyPeerPushes(table, &tally));
  const std::string answer(kStoredPushAnswer);
  IHttpSession* seen = nullptr;
  ASSERT_EQ(table.Add(kPeerHandlerName, HttpHandler(FakeHandler{&answer, &seen})), kStatusSuccess);
  ASSERT_TRUE(TallyPeerPushes(table, &tally));

  const char target[] = "/VorEzoRoduvad/post_file_data";
  // Looking the handler up by request path, as for a real request, shows that the table now gives
  // the wrapped one.
  const HttpHandler handler = table.Find(target, sizeof target - 1);
  FakeSession session;
  session.body = Body(disks[0], 44, 0, 100);
  EXPECT_TRUE(handler(&session, http_verb::post, target, sizeof target - 1));
  EXPECT_EQ(tally.CountsOf(0).pushed, 1u);
}

// Through the host's own HTTP server, the watcher hears who pushed, and how
// long each push took to come after the one before it on its connection.
TEST(PushTallyTableTest, TheWatcherHearsThePushersAddressAndEachPushsArrival) {
  struct Watcher final : PushWatcher {
    void OnPushAnswered(const uint8_t (&)[kDiskKeySize], uint64_t offset, PushOutcome outcome,
                        const PushFrom& from) override {
      std::lock_guard<std::mutex> lock(mutex);
      heard.push_back({offset, outcome, from});
    }
    struct Heard {
      uint64_t offset;
      PushOutcome outcome;
      PushFrom from;
    };
    std::mutex mutex;
    std::vector<Heard> heard;
  } watcher;
  const std::vector<HostDisk> disks = OneDisk();
  BlockTally tally(disks);
  HttpHandlerTable table;
  const std::string answer(kStoredPushAnswer);
  IHttpSession* seen = nullptr;
  ASSERT_EQ(table.Add(kPeerHandlerName, HttpHandler(FakeHandler{&answer, &seen})), kStatusSuccess);
  ASSERT_TRUE(TallyPeerPushes(table, &tally, &watcher));
  HttpServer server(table);
  std::string error;
  ASSERT_TRUE(server.Start({boost::asio::ip::make_address("127.0.0.1"), 0}, &error)) << error;

  const std::string body = Body(disks[0], 44, kBlock, 100);
  const auto request = [&](const char* connection) {
    return std::string("POST /VorEzoRoduvad/post_file_data HTTP/1.1\r\nHost: t\r\nConnection: ") +
           connection + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::asio::write(socket, boost::asio::buffer(request("keep-alive")));
  // The second push comes a while after the first was answered.
  std::string first;
  boost::asio::read_until(socket, boost::asio::dynamic_buffer(first), answer);
  constexpr std::chrono::milliseconds kGap{30};
  std::this_thread::sleep_for(kGap);
  boost::asio::write(socket, boost::asio::buffer(request("close")));
  std::string reply;
  boost::system::error_code read_error;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), read_error);
  EXPECT_NE(reply.find(answer), std::string::npos) << reply;
  server.Stop();

  std::lock_guard<std::mutex> lock(watcher.mutex);
  ASSERT_EQ(watcher.heard.size(), 2u);
  for (const auto& heard : watcher.heard) {
    EXPECT_EQ(heard.offset, kBlock);
    EXPECT_EQ(heard.outcome, PushOutcome::kStored);
    EXPECT_EQ(heard.from.address, 0x7F000001u);
    EXPECT_EQ(heard.from.bytes, body.size());
    EXPECT_GT(heard.from.arrival.count(), 0);
  }
  EXPECT_GE(watcher.heard[1].from.arrival, kGap);
}

struct BodyCase {
  const char* what;
  std::string body;
  bool valid;
  uint64_t offset;
  uint32_t data_length = 0;
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.what; }

class PushedBlockTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(PushedBlockTest, ReadsTheKeyAndOffsetOfAWellShapedBody) {
  const BodyCase& c = GetParam();
  uint8_t key[kDiskKeySize] = {};
  uint64_t offset = 0;
  uint32_t data_length = 99;
  EXPECT_EQ(ReadPushedBlock(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), key,
                            &offset, &data_length),
            c.valid);
  if (c.valid) {
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(data_length, c.data_length);
    EXPECT_EQ(key[0], 0x01);
    EXPECT_EQ(key[19], 0x14);
  }
}

// drop must not exceed the body's size, or the subtraction wraps and the whole body comes back.
std::string Cut(std::string body, size_t drop) { return body.substr(0, body.size() - drop); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, PushedBlockTest,
    ::testing::Values(BodyCase{"valid", Body(OneDisk()[0], 44, 5 * kBlock, 100), true, 5 * kBlock,
                               100},
                      BodyCase{"no_data", Body(OneDisk()[0], 44, 7, 0), true, 7},
                      BodyCase{"data_cut_short", Cut(Body(OneDisk()[0], 44, 0, 100), 1), false, 0},
                      BodyCase{"fields_cut_short", Cut(Body(OneDisk()[0], 44, 0, 0), 1), false, 0},
                      BodyCase{"empty", "", false, 0}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnwick::host

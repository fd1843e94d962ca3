// The peer exchange of a started plug-in object over real sockets on
// loopback: discovery and pull messages sent to its UDP socket, the replies
// and relays they bring back, and the pushes it makes to a small HTTP
// receiver of the test.
//
// The object runs one I/O thread, so it handles datagrams one after the
// other in the order they come; a test that expects nothing of a datagram
// sends markers after it, and whatever arrives before the markers' own
// answers came from the datagram. Its address rule is 127.0.0.0/25, so that
// 127.0.0.200 stands for an address outside it; relays come to the test's
// catcher at ring byte 1 (127.0.0.1) on the relay port the object was given.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_timings.h"
#include "cache/data_provider.h"
#include "entry/data_factory.h"
#include "entry/plugin_start.h"
#include "entry_start/factory_fixture.h"
#include "gtest/gtest.h"
#include "host/plugin_host.h"
#include "host/read_waiter.h"
#include "log/messages.h"
#include "peer/address_policy.h"
#include "peer/datagram_port.h"
#include "peer/peer_options.h"
#include "peer/pull_bytes.h"
#include "peer/push_bodies.h"
#include "peer/push_receiver.h"
#include "support/eventually.h"
#include "support/image_bytes.h"
#include "support/script_server.h"
#include "support/test_log.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// The size of a whole block: 2 to the power 17 bytes. The tests name blocks by offsets that are
// multiples of it, and StartPendingRead reads exactly this much.
constexpr int64_t kB = 131072;
constexpr uint32_t kRuleNetwork = 0x7F000000;  // 127.0.0.0/25
constexpr uint32_t kRuleMask = 0xFFFFFF80;
constexpr uint32_t kOutsideRule = 0x7F0000C8;  // 127.0.0.200
constexpr uint8_t kCatcher = 1;                // ring byte of 127.0.0.1
// Exchange recognises the relay of its own marker by this tag, so no pull that a test passes to
// Exchange may carry it: its relay would be taken for the marker's.
constexpr uint16_t kMarkerTag = 0xC0DE;
// Sent in the fn field of a reply frame, where a good reply carries kDataReplyFn, to make a fetch
// fail.
constexpr Status kServerFailure = static_cast<Status>(0xC0000185u);
constexpr uint32_t kDataReplyFn = 0x00030000;
// How long a test waits to see that something does not happen.
constexpr auto kQuiet = 200ms;
constexpr char kPushFailureTag[] = "[p2pError]";

// Writes the low byte first: Le(100, 4) gives the bytes 64 00 00 00 in hex. At most 8 bytes may be
// asked for, as a ninth would shift a 64-bit value by 64, which is undefined.
std::string Le(uint64_t value, size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// The block offset a push body carries after its descriptor of `d` bytes.
int64_t PushedOffset(const ReceivedPush& push, size_t d = kReadParamsLength) {
  // A body too short to hold an offset gives -2. That differs from every offset the tests expect
  // and also from -1, which marks a served offset in a pull.
  if (push.body.size() < d + 8) return -2;
  uint64_t value = 0;
  // Runs from the last of the eight bytes to the first, because the offset is stored low byte
  // first. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the
  // upper bits.
  for (size_t i = 8; i > 0; --i) value = (value << 8) | static_cast<uint8_t>(push.body[d + i - 1]);
  return static_cast<int64_t>(value);
}

std::vector<int64_t> PushedOffsets(const std::vector<ReceivedPush>& pushes) {
  std::vector<int64_t> out;
  for (const ReceivedPush& push : pushes) out.push_back(PushedOffset(push));
  return out;
}

// The search resumes one character after each hit, so overlapping hits would count too: "aa" is
// found twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A host read kept until the object is gone: the cache may still complete it.
struct PendingRead {
  // The host and the object are given the addresses of these members, so a PendingRead must stay
  // where it is. The fixture holds each one by unique_ptr, so that growth of the vector does not
  // move it.
  HostReadRequest request;
  ReadParams params;
  host::ReadWaiter waiter;
};

// The fixture plays everyone around one started object: its host, the server it fetches from, the
// peer that sends pulls and the peer next in the ring. A test calls StartPeer first, since the
// helpers below need factory_, udp_port_ or conn_. The PushReceiver belongs to the test itself.
class PeerPushTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The log is compared before Destroy, so this covers what was logged while the object still
    // ran. Tests therefore wait for open_push_count() to reach zero before they end; a push still
    // open here would escape the check.
    if (factory_ != nullptr && !push_failures_expected_) {
      EXPECT_EQ(Occurrences(TestLogText(), kPushFailureTag), push_failures_at_start_)
          << "a push failed";
    }
    // The pointer is null if StartPeer failed or if the test has destroyed the object itself; both
    // cases must not destroy it a second time.
    if (factory_ != nullptr) entry::CDataFactory::Destroy(factory_);
    factory_ = nullptr;
    // The reads go after the object, since until then the cache may write to a request or signal a
    // waiter.
    reads_.clear();
  }

  // Starts the object and takes it to the point where pulls can be sent and fetches answered. The
  // ASSERTs leave just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE; otherwise a
  // test would go on with a null factory_.
  void StartPeer(const cache::CacheTimings& timings = cache::CacheTimings(),
                 uint32_t answer_limit_ms = peer::PeerOptions().answer_limit_ms) {
    ASSERT_TRUE(server_.ok());
    // The log text may already hold failures from before this start, so TearDown compares with
    // this count and not with zero.
    push_failures_at_start_ = Occurrences(TestLogText(), kPushFailureTag);
    peer::PeerOptions options;
    options.answer_limit_ms = answer_limit_ms;
    options.relay_port = catcher_.port();
    options.policy = std::make_shared<peer::NetworkAddressPolicy>(kRuleNetwork, kRuleMask);
    auto* factory =
        new entry::CDataFactory(&host_, server_.address(), 1, TestOptions(), timings, options);
    // A failed start tears the object down itself.
    ASSERT_EQ(entry::StartAndRegister(factory, &host_, kOneGiB, 7), kStatusSuccess);
    // Set only after a successful start. After a failed one factory_ stays null, and TearDown
    // leaves the object alone that has already been torn down.
    factory_ = factory;
    // The port is known only once the socket is open, so it is asked for after the start. Every
    // datagram of the tests goes to it.
    udp_port_ = factory_->channel_client().udp().local_port();
    ASSERT_NE(udp_port_, 0);
    conn_ = server_.Accept();
    ASSERT_NE(conn_, nullptr);
    std::string head;
    // The upgrade request has to be taken off the connection here, so that the ReadFrame calls
    // later on begin at the first frame.
    ASSERT_TRUE(conn_->ReadUpgrade(&head));
  }

  // The length is both a field of the descriptor and the number of its bytes that a push copies to
  // the front of its body, as the test with length 44 shows.
  static DiskDescriptor Descriptor(const std::string& key, uint8_t length = kReadParamsLength) {
    DiskDescriptor descriptor = HostDescriptor(key);
    descriptor.length = length;
    return descriptor;
  }
  // The host's handle of the disk `key`.
  IDataProvider* OpenDisk(const std::string& key, uint8_t length = kReadParamsLength) {
    // Two calls with the same key give two handles on one cached disk: a block stored through one
    // is dropped by closing the other in UnansweredPushTest. Each handle has to be closed by the
    // test.
    const DiskDescriptor descriptor = Descriptor(key, length);
    IDataProvider* provider = nullptr;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. If
    // opening fails, the caller goes on with whatever is in provider, which starts as null.
    EXPECT_EQ(factory_->OpenProvider(&descriptor, nullptr, &provider), kStatusSuccess);
    return provider;
  }
  static cache::CDataProvider* Cache(IDataProvider* provider) {
    return cache::CDataProvider::FromInterface(provider);
  }
  static void Store(IDataProvider* provider, int64_t offset, const std::string& data) {
    // Puts a ready block into the cache without any fetch from the server. The data may be shorter
    // than a block; most tests store 100 bytes.
    ASSERT_EQ(Cache(provider)->StoreBlock(offset, data.data(), static_cast<uint32_t>(data.size())),
              kStatusSuccess);
  }
  // Buffers that blocks hold at the moment.
  int32_t BuffersInUse() {
    cache::BlockCache& cache = factory_->block_cache();
    // Buffers that the pool keeps for reuse are part of held_buffers(), so they are taken off.
    // With 5 held and 3 kept, 2 belong to blocks.
    return cache.held_buffers() - cache.block_pool().kept();
  }

  // Reads the whole block at `offset` of the disk `key` as the host does;
  // the block stays pending until the test answers `*fetch`.
  void StartPendingRead(IDataProvider* provider, const std::string& key, int64_t offset,
                        ScriptFrame* fetch) {
    const DiskDescriptor descriptor = Descriptor(key);
    auto read = std::make_unique<PendingRead>();
    // Zeroed first, so that the fields not set below have a defined value.
    std::memset(&read->request, 0, sizeof read->request);
    read->request.header = RequestHeader{kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
    read->request.disk_size = descriptor.disk_size;
    read->request.read_length = static_cast<uint32_t>(kB);
    read->request.read_offset = static_cast<uint64_t>(offset);
    std::memset(&read->params, 0, sizeof read->params);
    read->params.length = kReadParamsLength;
    read->params.read_length = static_cast<uint32_t>(kB);
    read->params.app_id = descriptor.app_id;
    read->params.offset = static_cast<uint64_t>(offset);
    // Without read-ahead, the next frame on the connection is the fetch of this very block, which
    // the ReadFrame below relies on.
    read->params.flags = kReadFlagNoReadAhead;
    std::memcpy(read->params.disk_key, descriptor.disk_key, kDiskKeySize);
    // The waiter is registered before Read is called, so that a completion cannot come before
    // there is anyone to take it.
    ASSERT_EQ(host_.read_completions().Expect(&read->request, read->waiter.sink()), kStatusSuccess);
    PendingRead* started = read.get();
    // The read goes into reads_ before it starts. If an ASSERT below leaves the function, the
    // memory that the cache may still use stays alive until TearDown.
    reads_.push_back(std::move(read));
    ASSERT_EQ(provider->Read(&started->request, &started->params), kStatusPending);
    ASSERT_TRUE(conn_->ReadFrame(fetch));
    // Bits 16 to 23 of fn hold the request type. This makes sure that the frame handed to the test
    // is a data fetch, whose id the reply must repeat.
    ASSERT_EQ((fetch->header.fn >> 16) & 0xFF, kRequestTypeData);
  }

  // The replies come back to the sender and the relays reach the catcher. The answers to the
  // markers have been taken out of both.
  struct Outcome {
    std::vector<std::string> replies;
    std::vector<std::string> relays;
  };

  // Sends `datagram`, then a pull that is relayed to the catcher and a
  // discovery message of this PC's group; what `datagram` alone brought back.
  Outcome Exchange(const std::string& datagram) {
    sender_.SendTo(udp_port_, datagram);
    PullSpec marker;
    // No test opens a disk with this key. The marker's block is therefore not cached, and the
    // marker is relayed instead of being pushed.
    marker.key = KeyOf(0xEE);
    marker.offsets = {0};
    // Two positions are needed. From hop 0 the marker goes on to position 1, which is not its
    // origin 0; with one position the next would be the origin, and nothing would be relayed.
    marker.ring = {kCatcher, kCatcher};
    marker.tag = kMarkerTag;
    sender_.SendTo(udp_port_, PullBytes(marker));
    // Sent last, with the object's own group value, so that its "disc" reply closes the list of
    // replies.
    sender_.SendTo(udp_port_, DiscoveryBytes(factory_->discovery_value()));

    Outcome out;
    // The limit keeps a flood of unexpected replies from holding the test. An answered pull gives
    // "RePu", "RePu", "disc", an ignored one "RePu", "disc".
    for (int i = 0; i < 8; ++i) {
      const std::optional<std::string> reply = sender_.Receive();
      if (!reply) {
        ADD_FAILURE() << "the markers were not answered";
        break;
      }
      if (*reply == "disc") break;
      out.replies.push_back(*reply);
    }
    // The marker pull's own answer.
    EXPECT_FALSE(out.replies.empty());
    // The last "RePu" before "disc" is the marker's, as the marker was sent after the datagram.
    // Taking it off leaves {"RePu"} for an answered pull and nothing for an ignored one.
    if (!out.replies.empty()) {
      EXPECT_EQ(out.replies.back(), "RePu");
      out.replies.pop_back();
    }
    for (int i = 0; i < 8; ++i) {
      const std::optional<std::string> relay = catcher_.Receive();
      if (!relay) {
        ADD_FAILURE() << "the marker was not relayed";
        break;
      }
      PullSpec seen;
      // The marker's relay ends the list, as any relay of the datagram was sent before it. A relay
      // that ReadPull cannot read is kept, so that the test sees it as an unexpected one.
      if (ReadPull(*relay, &seen) && seen.tag == kMarkerTag) break;
      out.relays.push_back(*relay);
    }
    return out;
  }

  host::PluginHost host_{kTestSession};
  // Destroyed by TearDown and not by a destructor, so the object is gone before the host, the
  // sockets and the connection that it uses.
  entry::CDataFactory* factory_ = nullptr;
  ScriptServer server_;
  std::unique_ptr<ScriptConnection> conn_;
  DatagramPort sender_;   // the pulls' sender, where replies come back
  DatagramPort catcher_;  // the ring position that relays reach
  uint16_t udp_port_ = 0;
  std::vector<std::unique_ptr<PendingRead>> reads_;
  // Unless a test expects it, no push logs a failure.
  bool push_failures_expected_ = false;
  size_t push_failures_at_start_ = 0;
};

struct DiscoveryCase {
  const char* name;
  // Without a record the object's group value is zero: a message for group 0 is answered then, but
  // not after a record has set another value.
  std::optional<uint32_t> record;  // the host record's discovery value, if one was sent
  std::string datagram;
  bool answered;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryTest : public PeerPushTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, IsAnsweredForItsOwnGroupOnly) {
  const DiscoveryCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  if (c.record) {
    HostRecord record = {};
    record.discovery_value = *c.record;
    PluginCallbackParam param = {};
    param.command = kCommandHostRecord;
    param.input = &record;
    param.input_length = sizeof record;
    // The record goes in through the host's callback, by the plug-in's name, before the message is
    // sent, so the message meets the new value.
    ASSERT_EQ(host_.CallPluginCallback(entry::kPluginName, &param, nullptr), kStatusSuccess);
  }
  sender_.SendTo(udp_port_, c.datagram);
  // A marker that is answered but not relayed.
  PullSpec marker;
  marker.key = KeyOf(0xEF);
  // With one position, the next one after hop 0 is position 0 again, the origin, so the marker
  // goes no further.
  marker.ring = {kCatcher};
  sender_.SendTo(udp_port_, PullBytes(marker));

  std::vector<std::string> replies;
  // A "disc" has to come before the marker's "RePu", because the message was sent first. Reading
  // up to "RePu" thus shows that a message went unanswered without waiting for a timeout.
  for (int i = 0; i < 4; ++i) {
    const std::optional<std::string> reply = sender_.Receive();
    ASSERT_TRUE(reply.has_value());
    if (*reply == "RePu") break;
    replies.push_back(*reply);
  }
  EXPECT_EQ(replies, c.answered ? std::vector<std::string>{"disc"} : std::vector<std::string>{});
}

constexpr uint32_t kGroup = 0xD9DADBDC;

// The group values that must not match include one that differs in a single bit (kGroup ^ 1). A
// message of group 0 is 28 bytes long; 27 and 29 bytes are both refused although the group is
// right.
INSTANTIATE_TEST_SUITE_P(
    Groups, DiscoveryTest,
    ::testing::Values(
        DiscoveryCase{"NoRecordGroupZero", std::nullopt, DiscoveryBytes(0), true},
        DiscoveryCase{"NoRecordOtherGroup", std::nullopt, DiscoveryBytes(0x1234), false},
        DiscoveryCase{"RecordGroup", kGroup, DiscoveryBytes(kGroup), true},
        DiscoveryCase{"RecordOtherGroup", kGroup, DiscoveryBytes(kGroup ^ 1), false},
        DiscoveryCase{"RecordGroupZero", kGroup, DiscoveryBytes(0), false},
        DiscoveryCase{"ShortByOne", std::nullopt, DiscoveryBytes(0).substr(0, 27), false},
        DiscoveryCase{"LongByOne", std::nullopt, DiscoveryBytes(0) + std::string(1, '\0'), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A pull against a disk of which some blocks are cached here.
struct PullCase {
  const char* name;
  std::vector<int64_t> cached;  // blocks stored before the pull
  bool known = true;            // the pull names the disk, or one unknown here
  // The address that the pull itself names as its requester. It is held against the address rule,
  // whatever address the datagram comes from.
  uint32_t requester = kLoopbackRequester;
  std::vector<int64_t> offsets;
  std::vector<uint8_t> ring;
  // Both origin and hop count positions of the ring from zero: origin is where the round began,
  // hop where the pull stands now.
  uint8_t origin = 0;
  uint8_t hop = 0;
  bool answered = true;
  std::vector<int64_t> pushed;  // in the order they arrive
  bool relayed = false;
  // As many entries as the pull had, with -1 where this object took over the block, so the next
  // peer does not push it again.
  std::vector<int64_t> relay_offsets;
  uint8_t relay_hop = 0;
};

void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }

class PullTest : public PeerPushTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(PullTest, IsAnsweredPushedAndRelayed) {
  const PullCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  PushReceiver receiver;
  const std::string key = KeyOf(0x61);
  IDataProvider* disk = OpenDisk(key);
  for (int64_t offset : c.cached)
    Store(disk, offset, ImageBytes(static_cast<uint64_t>(offset), 100));

  PullSpec spec;
  // Key 0x62 is never opened, so the object has no such disk and none of the offsets can be
  // served.
  spec.key = c.known ? key : KeyOf(0x62);
  spec.push_port = receiver.port();
  spec.requester = c.requester;
  spec.offsets = c.offsets;
  spec.ring = c.ring;
  spec.origin = c.origin;
  spec.hop = c.hop;
  spec.tag = 0x5151;
  const Outcome out = Exchange(PullBytes(spec));

  EXPECT_EQ(out.replies,
            c.answered ? std::vector<std::string>{"RePu"} : std::vector<std::string>{});
  // First the expected pushes are waited for, then a quiet time gives an unexpected one the chance
  // to show up in the counts below.
  if (!c.pushed.empty()) {
    EXPECT_TRUE(receiver.WaitRequests(c.pushed.size()));
  }
  std::this_thread::sleep_for(kQuiet);
  const auto connections = receiver.by_connection();
  // No case pushes more than eight blocks, so one connection is enough. A pull that serves nothing
  // must not even connect.
  EXPECT_EQ(connections.size(), c.pushed.empty() ? 0u : 1u);
  if (!connections.empty()) {
    EXPECT_EQ(PushedOffsets(connections[0]), c.pushed);
  }

  ASSERT_EQ(out.relays.size(), c.relayed ? 1u : 0u);
  if (c.relayed) {
    PullSpec relayed;
    ASSERT_TRUE(ReadPull(out.relays[0], &relayed));
    EXPECT_EQ(relayed.offsets, c.relay_offsets);
    EXPECT_EQ(relayed.hop, c.relay_hop);
    // Everything else goes on as it came.
    EXPECT_EQ(relayed.key, spec.key);
    EXPECT_EQ(relayed.requester, spec.requester);
    EXPECT_EQ(relayed.push_port, spec.push_port);
    EXPECT_EQ(relayed.ring, spec.ring);
    EXPECT_EQ(relayed.origin, spec.origin);
    EXPECT_EQ(relayed.tag, spec.tag);
  }
  // The push has to end before the test does, so that a failure it logs is in the log when
  // TearDown counts.
  EXPECT_TRUE(Eventually([&] { return factory_->open_push_count() == 0; }));
  disk->Close(0);
}

// A relay goes to position (hop + 1) modulo the ring size, unless that is the origin. In
// TwoOfThreeCached hop 1 becomes 2 and the two pushed offsets become -1. In
// LastPositionGoesOnToZero hop 2 of 3 becomes 0, and the origin is 1. An origin or hop of 2 in a
// ring of 2 is out of range: the pull is answered, not relayed. A requester outside the rule gets
// nothing at all, while a target outside it stops just the relay.
INSTANTIATE_TEST_SUITE_P(Pulls, PullTest,
                         ::testing::Values(PullCase{.name = "UnknownDisk",
                                                    .known = false,
                                                    .offsets = {0, kB},
                                                    .ring = {kCatcher, kCatcher},
                                                    .relayed = true,
                                                    .relay_offsets = {0, kB},
                                                    .relay_hop = 1},
                                           PullCase{.name = "AllCached",
                                                    .cached = {0, kB},
                                                    .offsets = {kB, 0},
                                                    .ring = {kCatcher, kCatcher},
                                                    .pushed = {kB, 0}},
                                           PullCase{.name = "TwoOfThreeCached",
                                                    .cached = {0, 2 * kB},
                                                    .offsets = {0, kB, 2 * kB},
                                                    .ring = {kCatcher, kCatcher, kCatcher},
                                                    .hop = 1,
                                                    .pushed = {0, 2 * kB},
                                                    .relayed = true,
                                                    .relay_offsets = {-1, kB, -1},
                                                    .relay_hop = 2},
                                           PullCase{.name = "LastPositionGoesOnToZero",
                                                    .offsets = {kB},
                                                    .ring = {kCatcher, 9, kCatcher},
                                                    .origin = 1,
                                                    .hop = 2,
                                                    .relayed = true,
                                                    .relay_offsets = {kB},
                                                    .relay_hop = 0},
                                           PullCase{.name = "NextPositionIsTheOrigin",
                                                    .known = false,
                                                    .offsets = {0},
                                                    .ring = {kCatcher, kCatcher},
                                                    .origin = 1},
                                           PullCase{
                                               .name = "NoRing", .known = false, .offsets = {0}},
                                           PullCase{.name = "OriginOutsideTheRing",
                                                    .known = false,
                                                    .offsets = {0},
                                                    .ring = {kCatcher, kCatcher},
                                                    .origin = 2},
                                           PullCase{.name = "HopOutsideTheRing",
                                                    .known = false,
                                                    .offsets = {0},
                                                    .ring = {kCatcher, kCatcher},
                                                    .hop = 2},
                                           PullCase{.name = "ServedOffsetsAreSkipped",
                                                    .cached = {0},
                                                    .offsets = {-1, 0},
                                                    .ring = {kCatcher, kCatcher},
                                                    .pushed = {0}},
                                           PullCase{.name = "OnlyExactOffsetsMatch",
                                                    .cached = {kB},
                                                    .offsets = {kB + 5},
                                                    .ring = {kCatcher, kCatcher},
                                                    .relayed = true,
                                                    .relay_offsets = {kB + 5},
                                                    .relay_hop = 1},
                                           PullCase{.name = "RequesterOutsideTheRule",
                                                    .cached = {0},
                                                    .requester = kOutsideRule,
                                                    .offsets = {0, kB},
                                                    .ring = {kCatcher, kCatcher},
                                                    .answered = false},
                                           PullCase{.name = "RelayTargetOutsideTheRule",
                                                    .known = false,
                                                    .offsets = {0},
                                                    .ring = {kCatcher, 200}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  // Takes a valid pull and gives back the damaged datagram. The lambdas below capture nothing, so
  // they convert to this plain function pointer.
  std::string (*spoil)(const std::string& valid);
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedTest : public PeerPushTest, public ::testing::WithParamInterface<MalformedCase> {};

// A pull that would be answered, pushed and relayed, spoilt: nothing at all.
TEST_P(MalformedTest, IsIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  PushReceiver receiver;
  const std::string key = KeyOf(0x63);
  IDataProvider* disk = OpenDisk(key);
  // Block 0 is cached and block kB is not, so the unspoilt pull would cause a push and a relay as
  // well as a reply. Each of the three must be missing below.
  Store(disk, 0, ImageBytes(1, 100));
  PullSpec spec;
  spec.key = key;
  spec.push_port = receiver.port();
  spec.offsets = {0, kB};
  spec.ring = {kCatcher, kCatcher};
  const Outcome out = Exchange(GetParam().spoil(PullBytes(spec)));
  EXPECT_TRUE(out.replies.empty());
  EXPECT_TRUE(out.relays.empty());
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(receiver.connections(), 0u);
  disk->Close(0);
}

// The length has to fit the count of offsets exactly: one byte less or more is refused, and so is
// the fixed part of 36 bytes without the offsets it announces.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, MalformedTest,
    ::testing::Values(
        MalformedCase{"OneByteShort",
                      [](const std::string& v) { return v.substr(0, v.size() - 1); }},
        MalformedCase{"OneByteLong", [](const std::string& v) { return v + std::string(1, '\0'); }},
        MalformedCase{"MoreOffsetsCounted",
                      [](const std::string& v) {
                        std::string out = v;
                        // Byte 32 is the low byte of the count of offsets. It goes from 2 to 3
                        // while the datagram still holds two, so count and length disagree.
                        ++out[32];
                        return out;
                      }},
        MalformedCase{"OnlyTheFixedPart", [](const std::string& v) { return v.substr(0, 36); }},
        MalformedCase{"OtherMagic", [](const std::string& v) { return "pulx" + v.substr(4); }},
        MalformedCase{"ThreeBytes", [](const std::string& v) { return v.substr(0, 3); }},
        MalformedCase{"Empty", [](const std::string&) { return std::string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Each block is one POST: the 148-byte head with its six Content-Length
// characters, then the descriptor copy, the block header and the data; the
// blocks come in the order of the pull.
TEST_F(PeerPushTest, EachBlockIsOnePostInPullOrder) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  PushReceiver receiver;
  const std::string key = KeyOf(0x71);
  // A descriptor of 44 bytes, so that the copy in the body must follow the descriptor's own
  // length.
  IDataProvider* disk = OpenDisk(key, 44);
  const std::string full = ImageBytes(0x71, kB);
  const std::string small = ImageBytes(0x72, 100);
  // Stored in the opposite order to the pull below, so the order of the posts can be told from the
  // order of storing.
  Store(disk, 7 * kB, small);
  Store(disk, 3 * kB, full);

  PullSpec spec;
  spec.key = key;
  spec.push_port = receiver.port();
  spec.offsets = {3 * kB, 7 * kB};
  spec.ring = {kCatcher, kCatcher};
  const Outcome out = Exchange(PullBytes(spec));
  EXPECT_EQ(out.replies, std::vector<std::string>{"RePu"});
  EXPECT_TRUE(out.relays.empty());

  ASSERT_TRUE(receiver.WaitRequests(2));
  const auto connections = receiver.by_connection();
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_EQ(connections[0].size(), 2u);
  const std::string head =
      "POST /VorEzoRoduvad/post_file_data HTTP/1.1\r\n"
      "Accept: *.*\r\n"
      "Connection: keep-alive\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Length: ";
  // 44 bytes of descriptor, 16 of block header and 131072 of data make 131132, which fills the six
  // characters.
  EXPECT_EQ(connections[0][0].head, head + "131132\r\n\r\n");
  EXPECT_EQ(connections[0][0].head.size(), 148u);
  // 44 + 16 + 100 is 160. Three spaces pad it to six characters, so the head keeps its 148 bytes
  // for each block size.
  EXPECT_EQ(connections[0][1].head, head + "160   \r\n\r\n");

  const DiskDescriptor descriptor = Descriptor(key, 44);
  const std::string copy(reinterpret_cast<const char*>(&descriptor), 44);
  // The block header is 16 bytes, low byte first: the offset in 8, a zero in 4 and the length of
  // the data in 4.
  const std::string first = copy + Le(3 * kB, 8) + Le(0, 4) + Le(kB, 4) + full;
  const std::string second = copy + Le(7 * kB, 8) + Le(0, 4) + Le(100, 4) + small;
  EXPECT_EQ(connections[0][0].body.size(), first.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 128 KiB; the sizes are
  // compared on their own above.
  EXPECT_TRUE(connections[0][0].body == first);
  EXPECT_EQ(connections[0][1].body, second);
  // Both answers are read, and the push ends.
  EXPECT_TRUE(Eventually([&] { return factory_->open_push_count() == 0; }));
  disk->Close(0);
}

// Nine blocks: eight on one connection, the ninth on a second, each in the
// order of the pull; all are served, so nothing is relayed.
TEST_F(PeerPushTest, NineBlocksTakeTwoConnections) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  PushReceiver receiver;
  const std::string key = KeyOf(0x73);
  IDataProvider* disk = OpenDisk(key);
  // Neither ascending nor descending, so a push that sorted its blocks would fail the comparison
  // below.
  const std::vector<int64_t> offsets = {8 * kB, 3 * kB, 0,      5 * kB, kB,
                                        7 * kB, 2 * kB, 6 * kB, 4 * kB};
  for (int64_t offset : offsets)
    Store(disk, offset, ImageBytes(static_cast<uint64_t>(offset), 100));

  PullSpec spec;
  spec.key = key;
  spec.push_port = receiver.port();
  spec.offsets = offsets;
  spec.ring = {kCatcher, kCatcher};
  const Outcome out = Exchange(PullBytes(spec));
  EXPECT_EQ(out.replies, std::vector<std::string>{"RePu"});
  EXPECT_TRUE(out.relays.empty());

  ASSERT_TRUE(receiver.WaitRequests(9));
  auto connections = receiver.by_connection();
  ASSERT_EQ(connections.size(), 2u);
  // The two connections may be accepted in either order. Sorting by the number of posts puts the
  // one with eight first.
  std::sort(connections.begin(), connections.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(PushedOffsets(connections[0]),
            std::vector<int64_t>(offsets.begin(), offsets.begin() + 8));
  EXPECT_EQ(PushedOffsets(connections[1]), std::vector<int64_t>{offsets[8]});
  EXPECT_TRUE(Eventually([&] { return factory_->open_push_count() == 0; }));
  disk->Close(0);
}

// What becomes of the fetch: the server sends the data, the server answers with a failure, or no
// answer comes.
enum class Fetched { kFills, kFails, kNever };

struct PendingCase {
  const char* name;
  Fetched fetched;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class PendingBlockTest : public PeerPushTest, public ::testing::WithParamInterface<PendingCase> {};

// A pull for a block whose fetch is under way and a ready one: the push
// waits for the first; once it fills it goes out first, a failed one or one
// that stays pending past the waits is skipped, the ready one goes out
// either way.
TEST_P(PendingBlockTest, IsPushedOnceFilledAndSkippedOtherwise) {
  const Fetched fetched = GetParam().fetched;
  cache::CacheTimings timings;
  if (fetched == Fetched::kNever) {
    // 30 spins and ten waits of 10 ms.
    timings.block_wait_pauses = 40;
    // 40 pauses less the 30 spins leave ten waits of 10 ms, so the push gives up on the block
    // after about 100 ms.
    timings.block_wait_ms = 10;
  }
  ASSERT_NO_FATAL_FAILURE(StartPeer(timings));
  PushReceiver receiver;
  const std::string key = KeyOf(0x81);
  IDataProvider* disk = OpenDisk(key);
  Store(disk, 5 * kB, ImageBytes(5, 100));
  ScriptFrame fetch;
  ASSERT_NO_FATAL_FAILURE(StartPendingRead(disk, key, 2 * kB, &fetch));

  PullSpec spec;
  spec.key = key;
  spec.push_port = receiver.port();
  // The pending block is named first, so the ready one has to wait behind it. Were it second, the
  // ready block would go out at once and the quiet check below would fail.
  spec.offsets = {2 * kB, 5 * kB};
  spec.ring = {kCatcher, kCatcher};
  const Outcome out = Exchange(PullBytes(spec));
  EXPECT_EQ(out.replies, std::vector<std::string>{"RePu"});
  // A pending block counts as served when the pull arrives, so it is not left to the next peer,
  // even in the cases where it is later skipped.
  EXPECT_TRUE(out.relays.empty());

  // The push connects before its first block is ready; the wait for the block takes place with the
  // connection open.
  ASSERT_TRUE(receiver.WaitConnections(1));
  const std::string data = ImageBytes(0x82, kB);
  if (fetched != Fetched::kNever) {
    // Nothing may arrive during the quiet time. The default waits have to be longer than that, or
    // the pending block would be skipped and the ready one pushed here.
    EXPECT_FALSE(receiver.WaitRequests(1, kQuiet)) << "pushed while still pending";
    if (fetched == Fetched::kFills) {
      ASSERT_TRUE(conn_->WriteFrame(kDataReplyFn, fetch.header.id, data));
    } else {
      // The failure status stands in fn and there is no data. The id is that of the fetch, which
      // ties the answer to the block.
      ASSERT_TRUE(conn_->WriteFrame(static_cast<uint32_t>(kServerFailure), fetch.header.id, ""));
    }
  }
  const std::vector<int64_t> expected = fetched == Fetched::kFills
                                            ? std::vector<int64_t>{2 * kB, 5 * kB}
                                            : std::vector<int64_t>{5 * kB};
  ASSERT_TRUE(receiver.WaitRequests(expected.size()));
  EXPECT_TRUE(Eventually([&] { return factory_->open_push_count() == 0; }));
  const auto connections = receiver.by_connection();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(PushedOffsets(connections[0]), expected);
  if (fetched == Fetched::kFills) {
    // The data begins after the descriptor copy and the 16 bytes of block header.
    EXPECT_TRUE(connections[0][0].body.substr(kReadParamsLength + 16) == data);
  }
  disk->Close(0);
}

INSTANTIATE_TEST_SUITE_P(Fetches, PendingBlockTest,
                         ::testing::Values(PendingCase{"Fills", Fetched::kFills},
                                           PendingCase{"Fails", Fetched::kFails},
                                           PendingCase{"NeverCompletes", Fetched::kNever}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  bool listening;  // a receiver that takes the requests and never answers
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class UnansweredPushTest : public PeerPushTest, public ::testing::WithParamInterface<EndCase> {};

// A push whose peer never answers ends after the answer limit, one whose
// peer cannot be reached at once; either logs its failure and gives back
// its blocks, which it kept valid meanwhile although the cache let them go.
TEST_P(UnansweredPushTest, EndsAndGivesItsBlocksBack) {
  const bool listening = GetParam().listening;
  push_failures_expected_ = true;
  ASSERT_NO_FATAL_FAILURE(StartPeer(cache::CacheTimings(), 300));
  std::unique_ptr<PushReceiver> receiver;
  uint16_t port = 0;
  boost::system::error_code error;
  const char* step = nullptr;
  if (listening) {
    receiver = std::make_unique<PushReceiver>(PushReceiver::Mode::kNeverAnswer);
    port = receiver->port();
    error = boost::beast::error::timeout;
    step = "read";
  } else {
    port = ClosedLoopbackPort();
    error = boost::asio::error::connection_refused;
    step = "connect";
  }
  const std::string line = Format(log::msg::kPushFailed, step, static_cast<unsigned>(error.value()),
                                  error.message().c_str());
  const size_t lines_before = Occurrences(TestLogText(), line);

  const std::string key = KeyOf(0x91);
  IDataProvider* kept = OpenDisk(key);
  IDataProvider* closed = OpenDisk(key);
  const int32_t base = BuffersInUse();
  Store(kept, 0, ImageBytes(1, 100));
  Store(kept, kB, ImageBytes(2, kB));
  ASSERT_EQ(BuffersInUse(), base + 2);

  PullSpec spec;
  spec.key = key;
  spec.push_port = port;
  spec.offsets = {0, kB};
  spec.ring = {kCatcher, kCatcher};
  const Outcome out = Exchange(PullBytes(spec));
  EXPECT_EQ(out.replies, std::vector<std::string>{"RePu"});
  EXPECT_TRUE(out.relays.empty());

  if (listening) {
    ASSERT_TRUE(receiver->WaitRequests(2));
    closed->Close(1);
    EXPECT_EQ(Cache(kept)->index_size(), 0u);
    EXPECT_EQ(BuffersInUse(), base + 2);
    EXPECT_EQ(factory_->open_push_count(), 1u);
  }
  EXPECT_TRUE(Eventually([&] { return factory_->open_push_count() == 0; }));
  EXPECT_TRUE(Eventually([&] { return Occurrences(TestLogText(), line) == lines_before + 1; }))
      << line;
  if (!listening) closed->Close(1);
  // The push leaves the open ones before it lets go of its blocks.
  EXPECT_TRUE(Eventually([&] { return BuffersInUse() == base; }))
      << BuffersInUse() << " buffers in use, " << base << " before the push";
  EXPECT_TRUE(Eventually([&] { return Cache(kept)->reference_count() == 1; }))
      << Cache(kept)->reference_count() << " references";
  kept->Close(0);
}

INSTANTIATE_TEST_SUITE_P(Peers, UnansweredPushTest,
                         ::testing::Values(EndCase{"NeverAnswers", true},
                                           EndCase{"NothingListens", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The teardown ends a push that still waits for its answer: its blocks go
// back while the cache is still there, and its connection closes.
TEST_F(PeerPushTest, TeardownEndsAnOpenPush) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  PushReceiver receiver(PushReceiver::Mode::kNeverAnswer);
  const std::string key = KeyOf(0xB1);
  IDataProvider* disk = OpenDisk(key);
  Store(disk, 0, ImageBytes(1, 100));
  PullSpec spec;
  spec.key = key;
  spec.push_port = receiver.port();
  spec.offsets = {0};
  spec.ring = {kCatcher, kCatcher};
  EXPECT_EQ(Exchange(PullBytes(spec)).replies, std::vector<std::string>{"RePu"});
  ASSERT_TRUE(receiver.WaitRequests(1));
  EXPECT_EQ(factory_->open_push_count(), 1u);
  // The handle is closed while the push is open, so during the teardown the push is what still
  // uses the block.
  disk->Close(0);

  entry::CDataFactory::Destroy(factory_);
  // Keeps TearDown from destroying the object again. It also skips the count of push failures for
  // this test.
  factory_ = nullptr;
  // The receiver sees its one connection close, although it has sent no answer on it.
  EXPECT_TRUE(Eventually([&] { return receiver.closed() == 1; }));
}

// With as many pushes open as allowed, a further pull is still answered and
// relayed, but pushes nothing and leaves its offsets for the peers behind;
// once the pushes end, pulls push again.
TEST_F(PeerPushTest, BeyondTheOpenPushLimitAPullIsRelayedUnmarked) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  // The answers are held back until Release, so each push stays open and takes up one of the
  // allowed places.
  PushReceiver receiver(PushReceiver::Mode::kHoldAnswers);
  const std::string key = KeyOf(0xA1);
  IDataProvider* disk = OpenDisk(key);
  Store(disk, 0, ImageBytes(1, 100));

  PullSpec spec;
  spec.key = key;
  spec.push_port = receiver.port();
  spec.offsets = {0};
  spec.ring = {kCatcher, kCatcher};
  constexpr size_t kOpen = peer::kMaxOpenPushes;
  // Each pull names one cached block and so opens one push. All its offsets are served, so none of
  // these pulls is relayed. The tags up to kOpen + 2 must stay below kMarkerTag.
  for (uint16_t tag = 1; tag <= kOpen; ++tag) {
    spec.tag = tag;
    sender_.SendTo(udp_port_, PullBytes(spec));
  }
  // These replies are read off before Exchange is called, which would otherwise count them as
  // replies to its own datagram.
  for (size_t i = 0; i < kOpen; ++i) {
    const std::optional<std::string> reply = sender_.Receive();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(*reply, "RePu");
  }
  // Once every push has sent its request, all the places are taken, and the pull below is certain
  // to meet the limit.
  ASSERT_TRUE(receiver.WaitRequests(kOpen));
  EXPECT_EQ(factory_->open_push_count(), kOpen);

  spec.tag = static_cast<uint16_t>(kOpen + 1);
  Outcome out = Exchange(PullBytes(spec));
  EXPECT_EQ(out.replies, std::vector<std::string>{"RePu"});
  // Only this pull is relayed, with its offset as it came.
  ASSERT_EQ(out.relays.size(), 1u);
  PullSpec relayed;
  ASSERT_TRUE(ReadPull(out.relays[0], &relayed));
  EXPECT_EQ(relayed.tag, spec.tag);
  EXPECT_EQ(relayed.offsets, std::vector<int64_t>{0});
  EXPECT_EQ(relayed.hop, 1);
  std::this_thread::sleep_for(kQuiet);
  // Still one connection for each of the first kOpen pulls; the pull beyond the limit has opened
  // none.
  EXPECT_EQ(receiver.connections(), kOpen);

  receiver.Release();
  EXPECT_TRUE(Eventually([&] { return factory_->open_push_count() == 0; }));
  spec.tag = static_cast<uint16_t>(kOpen + 2);
  out = Exchange(PullBytes(spec));
  // Nothing is relayed now, since the block is served here again. The receiver counts requests
  // from its start, so the new push makes the total kOpen + 1.
  EXPECT_TRUE(out.relays.empty());
  EXPECT_TRUE(receiver.WaitRequests(kOpen + 1));
  disk->Close(0);
}

}  // namespace
}  // namespace tarnwick::test

// Pushed blocks checked against the data server's digests: the real
// tarnwick-server vouches (or, with --no-digests, cannot), and a scripted
// server gives the answers a real one never would.
#include "peer/push_check.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "cache/data_provider.h"
#include "cache/reply_log.h"
#include "entry/data_factory.h"
#include "entry_start/factory_fixture.h"
#include "gtest/gtest.h"
#include "host/read_waiter.h"
#include "log/messages.h"
#include "peer/digest_store.h"
#include "peer/endpoint_fakes.h"
#include "peer/host_read.h"
#include "peer/push_bodies.h"
#include "platform/sha256.h"
#include "platform/thread.h"
#include "support/data_server.h"
#include "support/eventually.h"
#include "support/image_bytes.h"
#include "support/script_server.h"
#include "support/test_log.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kBlock = 131072;
// Three whole blocks and a short last one.
constexpr uint64_t kImageSize = 3 * kBlock + 1000;
constexpr char kStored[] = R"({"code":"0x0","cmd":"post_file_data"})";
constexpr char kBadDigest[] = R"({"code":"0x80096010","cmd":"post_file_data","msg":"bad digest"})";
constexpr char kPending[] =
    R"({"code":"0x8000000A","cmd":"post_file_data","msg":"digest pending"})";

// The key of the served disk of `size` bytes, by the server's own list.
std::string ServedKey(entry::CDataFactory* factory, uint64_t size) {
  for (const peer::ServedDisk& disk : factory->push_checks()->server().disks()) {
    if (disk.size == size) return std::string(reinterpret_cast<const char*>(disk.key.data()), 20);
  }
  ADD_FAILURE() << "no served disk of " << size << " bytes";
  return std::string(20, '\0');
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class PushCheckFixture : public FactoryTest {
 protected:
  void TearDown() override {
    for (IDataProvider* provider : opened_) provider->Close(0);
    opened_.clear();
    FactoryTest::TearDown();
    for (const std::string& image : images_) std::remove(LocalPathOf(image).c_str());
  }

  std::string Image(const std::string& name, uint64_t seed, uint64_t size) {
    const std::string path = UnixTempDirectory() + "/tw_check_" + name + "_" +
                             std::to_string(platform::CurrentProcessId()) + ".img";
    std::ofstream out(LocalPathOf(path), std::ios::binary);
    const std::string bytes = ImageBytes(seed, size);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good());
    images_.push_back(path);
    return path;
  }

  // Short limits, so that a silent server is seen soon.
  static peer::PeerOptions Options() {
    peer::PeerOptions options;
    options.server_connect_limit_ms = 2000;
    options.server_answer_limit_ms = 1000;
    options.server_retry_ms = 200;
    return options;
  }

  bool WaitForVouching(peer::Vouching state) {
    return Eventually([&] { return factory_->push_checks()->vouching() == state; }, 20s);
  }

  void HostOpen(const std::string& key, uint64_t size) {
    DiskDescriptor descriptor = HostDescriptor(key);
    descriptor.disk_size = size;
    IDataProvider* provider = nullptr;
    ASSERT_EQ(factory_->OpenProvider(&descriptor, nullptr, &provider), kStatusSuccess);
    opened_.push_back(provider);
  }

  std::string Post(const std::string& body) {
    const std::string target = "/VorEzoRoduvad/post_file_data";
    FakeSession session;
    session.request_body = body;
    HttpHandler handler = host_.http_handlers().Find(target.data(), target.size());
    EXPECT_TRUE(handler(&session, http_verb::post, target.data(), target.size()));
    EXPECT_EQ(session.status, 200u);
    return session.answer;
  }

  // Posts until the answer is no longer "pending" (the digests come in).
  std::string PostSettled(const std::string& body) {
    std::string answer;
    Eventually([&] { return (answer = Post(body)) != kPending; }, 20s);
    return answer;
  }

  // What a host read of the disk gets, from the cache or the server.
  std::string Read(const std::string& key, uint64_t size, uint64_t offset, uint32_t length) {
    DiskDescriptor descriptor = HostDescriptor(key);
    descriptor.disk_size = size;
    return HostRead(factory_, host_, descriptor, offset, length);
  }

  // Blocks held in the cache at the moment.
  size_t Cached() { return factory_->block_cache().lru().size(); }

  DataServer server_;
  std::vector<std::string> images_;
  std::vector<IDataProvider*> opened_;
};

// Against the real server, which vouches: disks d (opened by the host) and e
// (not opened).
class VouchedPushTest : public PushCheckFixture {
 protected:
  void SetUp() override {
    if (DataServerPath().empty()) GTEST_SKIP() << "no tarnwick-server for this build";
    image_ = ImageBytes(0xD, kImageSize);
    std::string error;
    ASSERT_TRUE(server_.Start({"--disk", "d=" + Image("d", 0xD, kImageSize), "--disk",
                               "e=" + Image("e", 0xE, kImageSize + kBlock)},
                              120, &error))
        << error;
    ASSERT_NE(StartFactory(server_.address(), 2, Options()), nullptr);
    ASSERT_TRUE(WaitForVouching(peer::Vouching::kVouches));
    key_ = ServedKey(factory_, kImageSize);
    other_key_ = ServedKey(factory_, kImageSize + kBlock);
    HostOpen(key_, kImageSize);
    // A disk the host opened but the server does not serve.
    HostOpen(KeyOf(77), kImageSize);
  }

  std::string Block(uint64_t index) const {
    return image_.substr(index * kBlock, std::min(kBlock, kImageSize - index * kBlock));
  }

  std::string key_;
  std::string other_key_;  // disk e, which the host does not open
  std::string image_;
};

struct ForgedCase {
  const char* name;
  bool other = false;  // disk e instead of the key
  std::string key;     // empty: disk d
  uint64_t offset;
  std::string data;  // empty: the true block at the offset, flipped in one byte
};

void PrintTo(const ForgedCase& c, std::ostream* os) { *os << c.name; }

class ForgedPushTest : public VouchedPushTest, public ::testing::WithParamInterface<ForgedCase> {};

// Refused with the bad-digest answer, no provider created, no "[收到数据]"
// line; a read of the block gets the disk's true bytes.
TEST_P(ForgedPushTest, IsRefusedAndTheTrueBytesAreRead) {
  const ForgedCase& c = GetParam();
  const std::string key = c.other ? other_key_ : c.key.empty() ? key_ : c.key;
  std::string data = c.data;
  if (data.empty()) {
    data = Block(c.offset / kBlock);
    data[data.size() / 2] ^= 0x5A;
  }
  const size_t providers = factory_->provider_count();
  const std::string received =
      Format(log::msg::kPeerDataReceived, 0u, static_cast<unsigned long long>(c.offset),
             data.size(), cache::DiskKeyHex(reinterpret_cast<const uint8_t*>(key.data())).c_str());
  const size_t lines = Occurrences(TestLogText(), received);

  EXPECT_EQ(PostSettled(PushOf(key, c.offset, data)), kBadDigest);
  EXPECT_EQ(factory_->provider_count(), providers);
  EXPECT_EQ(Occurrences(TestLogText(), received), lines);
  EXPECT_EQ(Cached(), 0u);
  if (!c.other && c.key.empty() && c.offset < kImageSize) {
    const uint64_t start = c.offset / kBlock * kBlock;
    const uint32_t length = static_cast<uint32_t>(std::min(kBlock, kImageSize - start));
    EXPECT_TRUE(Read(key_, kImageSize, start, length) == image_.substr(start, length));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgedPushTest,
    ::testing::Values(
        ForgedCase{"WholeBlock", false, "", 0, ""},
        ForgedCase{"ShortLastBlock", false, "", 3 * kBlock, ""},
        // The true bytes, but not all of them.
        ForgedCase{"WrongLength", false, "", kBlock,
                   ImageBytes(0xD, 2 * kBlock).substr(kBlock, 4096)},
        ForgedCase{"TrueBlockPlusOne", false, "", 3 * kBlock,
                   ImageBytes(0xD, kImageSize + 1).substr(3 * kBlock)},
        ForgedCase{"OffGrid", false, "", 4096, ImageBytes(0xD, 4096 + 100).substr(4096)},
        ForgedCase{"PastTheEnd", false, "", 4 * kBlock, ImageBytes(1, 100)},
        ForgedCase{"DiskNotOpened", true, "", 0, ImageBytes(0xE, kBlock)},
        ForgedCase{"DiskTheServerDoesNotKnow", false, KeyOf(77), 0, ImageBytes(77, kBlock)},
        ForgedCase{"DiskNobodyKnows", false, KeyOf(78), 0, ImageBytes(78, kBlock)}),
    [](const auto& info) { return std::string(info.param.name); });

// The true bytes of every block, the short last one too, are taken and read
// from the cache; the bytes read are the disk's.
TEST_F(VouchedPushTest, GenuineBlocksAreStoredAndReadFromTheCache) {
  for (uint64_t index = 0; index < 4; ++index) {
    EXPECT_EQ(PostSettled(PushOf(key_, index * kBlock, Block(index))), kStored) << index;
  }
  EXPECT_EQ(Cached(), 4u);
  for (uint64_t index = 0; index < 4; ++index) {
    const std::string block = Block(index);
    EXPECT_TRUE(Read(key_, kImageSize, index * kBlock, static_cast<uint32_t>(block.size())) ==
                block)
        << index;
  }
  // A second push of a held block is the store's answer, as before.
  EXPECT_EQ(Post(PushOf(key_, 0, Block(0))), R"({"code":"0xC0000154","cmd":"post_file_data"})");
}

// Refusals are logged once a minute per disk, with the disk and the offset.
TEST_F(VouchedPushTest, RefusalsAreLoggedOncePerDisk) {
  const std::string key = KeyOf(91);
  const std::string disk = cache::DiskKeyHex(reinterpret_cast<const uint8_t*>(key.data()));
  const std::string first =
      Format(log::msg::kPeerPushRefused, 1ull, 0x80096010u, disk.c_str(), 0ull);
  // Counted, not searched: the log is the process's, and a run of every test
  // in one process has logged the disk before.
  const size_t lines = Occurrences(TestLogText(), first);
  const size_t mentions = Occurrences(TestLogText(), disk);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Post(PushOf(key, uint64_t(i) * kBlock, ImageBytes(91, 100))), kBadDigest);
  }
  EXPECT_EQ(Occurrences(TestLogText(), first), lines + 1);
  EXPECT_EQ(Occurrences(TestLogText(), disk), mentions + 1);
}

// A server that has not hashed its images yet answers 503: pushes are
// pending, nothing is stored, until the digests come.
TEST_F(PushCheckFixture, PushesArePendingWhileTheServerHashes) {
  if (DataServerPath().empty()) GTEST_SKIP() << "no tarnwick-server for this build";
  const std::string image = ImageBytes(0xD, kImageSize);
  std::string error;
  ASSERT_TRUE(server_.Start(
      {"--disk", "d=" + Image("d", 0xD, kImageSize), "--digest-delay-ms", "1500"}, 120, &error))
      << error;
  ASSERT_NE(StartFactory(server_.address(), 2, Options()), nullptr);
  ASSERT_TRUE(WaitForVouching(peer::Vouching::kVouches));
  const std::string key = ServedKey(factory_, kImageSize);
  HostOpen(key, kImageSize);
  EXPECT_EQ(Post(PushOf(key, 0, image.substr(0, kBlock))), kPending);
  EXPECT_EQ(Cached(), 0u);
  EXPECT_EQ(PostSettled(PushOf(key, 0, image.substr(0, kBlock))), kStored);
}

// A server that takes the question and never answers leaves the vouching
// unknown: every push is pending and none is stored.
TEST_F(PushCheckFixture, ASilentServerLeavesEveryPushPending) {
  if (DataServerPath().empty()) GTEST_SKIP() << "no tarnwick-server for this build";
  std::string error;
  ASSERT_TRUE(
      server_.Start({"--disk", "d=" + Image("d", 0xD, kImageSize), "--http-hang"}, 120, &error))
      << error;
  ASSERT_NE(StartFactory(server_.address(), 2, Options()), nullptr);
  const std::string key = KeyOf(0xD);
  HostOpen(key, kImageSize);
  // Two probes have timed out.
  ASSERT_TRUE(Eventually([&] { return factory_->push_checks()->server().answers() >= 2; }, 20s));
  EXPECT_EQ(factory_->push_checks()->vouching(), peer::Vouching::kUnknown);
  EXPECT_EQ(Post(PushOf(key, 0, ImageBytes(0xD, kBlock))), kPending);
  EXPECT_EQ(Post(PushOf(KeyOf(5), 0, ImageBytes(5, 100))), kPending);
  EXPECT_EQ(Cached(), 0u);
  EXPECT_EQ(factory_->provider_count(), 1u);
}

// Against --no-digests pushes are taken as they always were, even forged
// ones and for disks the host has not opened, with one line per disk.
TEST_F(PushCheckFixture, WithoutDigestsPushesAreTakenUnverified) {
  if (DataServerPath().empty()) GTEST_SKIP() << "no tarnwick-server for this build";
  std::string error;
  ASSERT_TRUE(
      server_.Start({"--disk", "d=" + Image("d", 0xD, kImageSize), "--no-digests"}, 120, &error))
      << error;
  ASSERT_NE(StartFactory(server_.address(), 2, Options()), nullptr);
  ASSERT_TRUE(WaitForVouching(peer::Vouching::kNoRoute));
  const std::string key = KeyOf(0x61);
  const std::string line =
      Format(log::msg::kPeerPushUnverified,
             cache::DiskKeyHex(reinterpret_cast<const uint8_t*>(key.data())).c_str());
  const size_t before = Occurrences(TestLogText(), line);
  EXPECT_EQ(Post(PushOf(key, 0, ImageBytes(0x61, 100))), kStored);
  EXPECT_EQ(Post(PushOf(key, kBlock, ImageBytes(0x62, 100))), kStored);
  EXPECT_EQ(Occurrences(TestLogText(), line), before + 1);
  EXPECT_EQ(factory_->pushed_provider_count(), 1u);
}

// A scripted server that vouches and lists disk K, then answers its digest
// range in a way no whole answer looks.
struct AnswerCase {
  const char* name;
  std::string answer;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class DigestAnswerTest : public PushCheckFixture,
                         public ::testing::WithParamInterface<AnswerCase> {};

std::string HttpAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST_P(DigestAnswerTest, IsRefusedAsAWhole) {
  ScriptServer script;
  ASSERT_TRUE(script.ok());
  ASSERT_NE(StartFactory(script.address(), 2, Options()), nullptr);
  std::unique_ptr<ScriptConnection> tunnel = script.Accept();
  ASSERT_NE(tunnel, nullptr);
  std::string head;
  ASSERT_TRUE(tunnel->ReadUpgrade(&head));

  const std::string key = KeyOf(0x70);
  const std::string hex = cache::DiskKeyHex(reinterpret_cast<const uint8_t*>(key.data()));
  const std::string block = ImageBytes(0x70, kBlock);
  {
    std::unique_ptr<ScriptConnection> probe = script.Accept();
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(probe->ReadUpgrade(&head));
    EXPECT_EQ(head.rfind("GET /api/digests HTTP/1.1\r\n", 0), 0u) << head;
    ASSERT_TRUE(probe->Write(HttpAnswer("400 Bad Request", "{}")));
  }
  {
    std::unique_ptr<ScriptConnection> disks = script.Accept();
    ASSERT_NE(disks, nullptr);
    ASSERT_TRUE(disks->ReadUpgrade(&head));
    EXPECT_EQ(head.rfind("GET /api/disks HTTP/1.1\r\n", 0), 0u) << head;
    ASSERT_TRUE(disks->Write(HttpAnswer(
        "200 OK", "[{\"app\":1,\"key\":\"" + hex + "\",\"name\":\"k\",\"size\":131072}]")));
  }
  ASSERT_TRUE(WaitForVouching(peer::Vouching::kVouches));
  HostOpen(key, kBlock);
  {
    std::unique_ptr<ScriptConnection> range = script.Accept();
    ASSERT_NE(range, nullptr);
    ASSERT_TRUE(range->ReadUpgrade(&head));
    EXPECT_EQ(head.rfind("GET /api/digests?key=" + hex + "&first=0&count=1 HTTP/1.1\r\n", 0), 0u)
        << head;
    ASSERT_TRUE(range->Write(GetParam().answer));
  }
  peer::DigestStore& digests = factory_->push_checks()->digests();
  ASSERT_TRUE(Eventually([&] { return digests.fetches_in_flight() == 0; }));
  EXPECT_EQ(Post(PushOf(key, 0, block)), kPending);
  EXPECT_EQ(digests.bytes(), 0u);
  EXPECT_EQ(Cached(), 0u);
}

std::string DigestOf(const std::string& data) {
  uint8_t digest[32];
  platform::Sha256(data.data(), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

const std::string kTrueDigest = DigestOf(ImageBytes(0x70, kBlock));

INSTANTIATE_TEST_SUITE_P(
    Answers, DigestAnswerTest,
    ::testing::Values(AnswerCase{"Short", HttpAnswer("200 OK", kTrueDigest.substr(0, 31))},
                      AnswerCase{"Long", HttpAnswer("200 OK", kTrueDigest + "x")},
                      AnswerCase{"Garbage", "not HTTP at all" + kTrueDigest},
                      AnswerCase{"ServerError",
                                 HttpAnswer("500 Internal Server Error", kTrueDigest)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test

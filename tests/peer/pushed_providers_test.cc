// Providers that pushes create for disks the host has not opened: at most 64
// at once, the least recently pushed to giving way; the host's own disks
// never do. Whether a disk's provider is still there shows in the answer to
// a push of a block it holds: 0xC0000154 while it is, 0x0 once a new
// provider took its place. Push-created providers exist only against a data
// server that cannot vouch for pushes, so the server runs with --no-digests.
#include "peer/pushed_providers.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cache/block_cache.h"
#include "cache/lru_list.h"
#include "entry/data_factory.h"
#include "entry_start/factory_fixture.h"
#include "gtest/gtest.h"
#include "peer/endpoint_fakes.h"
#include "peer/push_bodies.h"
#include "platform/thread.h"
#include "support/data_server.h"
#include "support/eventually.h"
#include "support/image_bytes.h"
#include "support/script_server.h"

namespace tarnwick::test {
namespace {

constexpr char kStored[] = R"({"code":"0x0","cmd":"post_file_data"})";
constexpr char kHeld[] = R"({"code":"0xC0000154","cmd":"post_file_data"})";
constexpr size_t kMax = peer::kMaxPushedProviders;

class PushedProvidersTest : public FactoryTest {
 protected:
  // One server for the suite: each test has a plug-in object of its own.
  static void SetUpTestSuite() {
    if (DataServerPath().empty()) return;
    image_ =
        UnixTempDirectory() + "/tw_pushed_" + std::to_string(platform::CurrentProcessId()) + ".img";
    {
      std::ofstream out(LocalPathOf(image_), std::ios::binary);
      out << std::string(4096, 'p');
    }
    server_ = new DataServer();
    if (!server_->Start({"--disk", "d=" + image_, "--no-digests"}, 120, &error_)) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    if (!image_.empty()) std::remove(LocalPathOf(image_).c_str());
  }

  void SetUp() override {
    if (DataServerPath().empty()) GTEST_SKIP() << "no tarnwick-server for this build";
    ASSERT_NE(server_, nullptr) << error_;
    ASSERT_NE(StartFactory(server_->address()), nullptr);
    ASSERT_TRUE(Eventually(
        [&] { return factory_->push_checks()->vouching() == peer::Vouching::kNoRoute; }));
  }

  static DataServer* server_;
  static std::string image_;
  static std::string error_;

  // Pushes the one block of disk `seed`; the answer's body.
  std::string Push(uint32_t seed) {
    const std::string target = "/VorEzoRoduvad/post_file_data";
    FakeSession session;
    session.request_body = PushOf(KeyOf(seed), 0, ImageBytes(seed, 100));
    HttpHandler handler = host_.http_handlers().Find(target.data(), target.size());
    EXPECT_TRUE(handler(&session, http_verb::post, target.data(), target.size()));
    return session.answer;
  }

  // Opens the disk `seed` as the host does; the handle is closed with
  // Close(0) by the test.
  IDataProvider* HostOpen(uint32_t seed) {
    const DiskDescriptor descriptor = HostDescriptor(KeyOf(seed));
    IDataProvider* provider = nullptr;
    EXPECT_EQ(factory_->OpenProvider(&descriptor, nullptr, &provider), kStatusSuccess);
    return provider;
  }
};

DataServer* PushedProvidersTest::server_ = nullptr;
std::string PushedProvidersTest::image_;
std::string PushedProvidersTest::error_;

TEST_F(PushedProvidersTest, TheLeastRecentlyPushedGivesWay) {
  for (uint32_t seed = 0; seed <= kMax; ++seed) ASSERT_EQ(Push(seed), kStored) << seed;
  EXPECT_EQ(factory_->provider_count(), kMax);
  EXPECT_EQ(factory_->pushed_provider_count(), kMax);
  // The block of the disk that gave way left the cache with it.
  EXPECT_EQ(factory_->block_cache().lru().size(), kMax);

  // Disk 0 gave way; disk 1 is the oldest now, and a push makes it the newest.
  EXPECT_EQ(Push(1), kHeld);
  EXPECT_EQ(Push(0), kStored);  // disk 2 gives way
  EXPECT_EQ(Push(2), kStored);  // disk 3 gives way
  EXPECT_EQ(Push(1), kHeld);
  EXPECT_EQ(Push(kMax), kHeld);
  EXPECT_EQ(factory_->provider_count(), kMax);
  EXPECT_EQ(factory_->pushed_provider_count(), kMax);
}

TEST_F(PushedProvidersTest, TheHostsOwnDisksNeverGiveWay) {
  // Disk 1000 the host opened first; disk 1001 a push created and the host
  // opened afterwards.
  IDataProvider* own = HostOpen(1000);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(Push(1000), kStored);
  EXPECT_EQ(factory_->pushed_provider_count(), 0u);
  EXPECT_EQ(Push(1001), kStored);
  EXPECT_EQ(factory_->pushed_provider_count(), 1u);
  IDataProvider* adopted = HostOpen(1001);
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(factory_->pushed_provider_count(), 0u);

  for (uint32_t seed = 0; seed < 2 * kMax; ++seed) ASSERT_EQ(Push(seed), kStored) << seed;
  EXPECT_EQ(factory_->pushed_provider_count(), kMax);
  EXPECT_EQ(factory_->provider_count(), kMax + 2);
  EXPECT_EQ(Push(1000), kHeld);
  EXPECT_EQ(Push(1001), kHeld);
  EXPECT_EQ(factory_->pushed_provider_count(), kMax);

  own->Close(0);
  adopted->Close(0);
}

}  // namespace
}  // namespace tarnwick::test

// Providers as the host holds them: one per disk key, shared by every
// handle, unregistered by Close(1) and kept, with their blocks, by Close(0).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cache/cache_fixture.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

constexpr size_t kDiskSize = 30 * kBlock + 5;

// How the second descriptor differs from the first, outside the disk key.
struct SameKeyCase {
  const char* name;
  void (*change)(DiskDescriptor* descriptor);
};

void PrintTo(const SameKeyCase& c, std::ostream* os) { *os << c.name; }

class SameKeyTest : public CacheTest, public ::testing::WithParamInterface<SameKeyCase> {};

TEST_P(SameKeyTest, GivesTheSameProvider) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 41}, {"beta", kDiskSize, 42}}));
  IDataProvider* first = Open("alpha");
  DiskDescriptor other = disk("alpha").descriptor;
  GetParam().change(&other);
  IDataProvider* second = nullptr;
  ASSERT_EQ(factory_->OpenProvider(&other, nullptr, &second), kStatusSuccess);
  EXPECT_EQ(second, first);
  EXPECT_EQ(factory_->provider_count(), 1u);
  // The map's reference and one per handle.
  EXPECT_EQ(Cache(first)->reference_count(), 3);
  EXPECT_EQ(Cache(first)->user_count(), 1);
  // Another key is another provider.
  IDataProvider* beta = Open("beta");
  EXPECT_NE(beta, first);
  EXPECT_EQ(factory_->provider_count(), 2u);
  beta->Close(0);
  second->Close(0);
  first->Close(0);
}

void Unchanged(DiskDescriptor*) {}
void OtherIdentityAndSize(DiskDescriptor* d) {
  d->app_id += 7;
  d->file_id = 99;
  d->disk_size += kBlock;
  d->read_length = 5;
  d->flags = 0xFFFFFFFF;
}
void ShortDescriptor(DiskDescriptor* d) {
  d->length = kDiskDescriptorMinLength;
  d->flags = 0x12345678;  // past its length: never read
}

INSTANTIATE_TEST_SUITE_P(Descriptors, SameKeyTest,
                         ::testing::Values(SameKeyCase{"Identical", Unchanged},
                                           SameKeyCase{"OtherIdentityAndSize",
                                                       OtherIdentityAndSize},
                                           SameKeyCase{"ShortDescriptor", ShortDescriptor}),
                         [](const auto& info) { return std::string(info.param.name); });

// Close(1) through one of two handles of the same provider.
class CloseOneTest : public CacheTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseOneTest, UnregistersAndTheOtherHandleStillReads) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 43}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* handles[2] = {Open("alpha"), Open("alpha")};
  ASSERT_EQ(handles[0], handles[1]);
  ASSERT_TRUE(Read(handles[0], alpha, {kBlock, 3 * kBlock}).completed);
  ASSERT_TRUE(BatchesDone(handles[0]));
  ASSERT_EQ(Cache(handles[0])->index_size(), 3u);

  const int closing = GetParam() ? 1 : 0;
  IDataProvider* kept = handles[1 - closing];
  handles[closing]->Close(1);
  EXPECT_EQ(factory_->provider_count(), 0u);
  // Unregistered: the cache lets go of its blocks.
  EXPECT_EQ(Cache(kept)->index_size(), 0u);
  EXPECT_EQ(factory_->block_cache().lru().size(), 0u);

  // Ranges it had cached before the close, new ones, and both at once.
  const ReadSpec reads[] = {{kBlock + 10, 2 * kBlock},
                            {20 * kBlock + 3, 5000},
                            {kDiskSize - 70000, 70000},
                            {7, 4 * kBlock}};
  for (const ReadSpec& spec : reads) {
    const ReadResult got = Read(kept, alpha, spec);
    ASSERT_TRUE(got.completed) << spec.offset;
    EXPECT_EQ(got.outcome.status, kStatusSuccess) << spec.offset;
    EXPECT_TRUE(Bytes(got) == Expected(alpha, spec.offset, spec.length)) << spec.offset;
    // Each finished batch empties the index again.
    ASSERT_TRUE(BatchesDone(kept, 0));
    EXPECT_TRUE(Eventually([&] { return Cache(kept)->index_size() == 0; })) << spec.offset;
  }
  EXPECT_EQ(factory_->provider_count(), 0u);
  EXPECT_EQ(factory_->block_cache().lru().size(), 0u);
  // A new handle for the key is a new provider.
  IDataProvider* fresh = Open("alpha");
  EXPECT_EQ(factory_->provider_count(), 1u);
  fresh->Close(0);
  kept->Close(0);
}

INSTANTIATE_TEST_SUITE_P(Handles, CloseOneTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "SecondCloses" : "FirstCloses");
                         });

using ProviderTest = CacheTest;

TEST_F(ProviderTest, CloseOneWaitsForTheBatchesInFlightBeforeEmptyingTheIndex) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 45}}, {"--delay-ms", "500"}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* closing = Open("alpha");
  IDataProvider* kept = Open("alpha");
  auto read = Start(kept, alpha, {2 * kBlock + 1, 2 * kBlock});
  ASSERT_EQ(read->read, kStatusPending);
  closing->Close(1);
  EXPECT_EQ(factory_->provider_count(), 0u);
  // The read's batch still uses the index.
  EXPECT_EQ(Cache(kept)->index_size(), 3u);
  const ReadResult got = Finish(read);
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, 2 * kBlock + 1, 2 * kBlock));
  ASSERT_TRUE(BatchesDone(kept, 0));
  EXPECT_TRUE(Eventually([&] { return Cache(kept)->index_size() == 0; }));
  EXPECT_EQ(factory_->block_cache().lru().size(), 0u);
  kept->Close(0);
}

TEST_F(ProviderTest, AStaleHandleLeavesTheDisksNewProviderRegistered) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 46}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* first = Open("alpha");
  IDataProvider* stale = Open("alpha");
  first->Close(1);
  // The key is opened anew: another provider, which caches a range.
  IDataProvider* fresh = Open("alpha");
  ASSERT_EQ(factory_->provider_count(), 1u);
  const ReadSpec spec{5 * kBlock, kBlock};
  ASSERT_TRUE(Read(fresh, alpha, spec).completed);
  ASSERT_TRUE(BatchesDone(fresh));
  const int64_t fetched = ServerDataRequests();

  // The old provider was unregistered already: its last handle's Close(1)
  // must not take the new one out of the map, nor count its users below 0.
  stale->Close(1);
  EXPECT_EQ(factory_->provider_count(), 1u);
  EXPECT_EQ(Cache(fresh)->user_count(), 1);
  IDataProvider* again = Open("alpha");
  EXPECT_EQ(again, fresh);
  EXPECT_EQ(Cache(fresh)->index_size(), 1u);
  const ReadResult got = Read(again, alpha, spec);
  ASSERT_TRUE(got.completed);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, spec.offset, spec.length));
  EXPECT_EQ(ServerDataRequests(), fetched);
  again->Close(0);
  fresh->Close(0);
}

TEST_F(ProviderTest, CloseZeroKeepsTheProviderAndItsBlocks) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 44}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  const ReadSpec spec{3 * kBlock - 9, 2 * kBlock};
  ASSERT_TRUE(Read(provider, alpha, spec).completed);
  ASSERT_TRUE(BatchesDone(provider));
  const int64_t fetched = ServerDataRequests();
  EXPECT_EQ(fetched, 3);
  provider->Close(0);
  EXPECT_EQ(factory_->provider_count(), 1u);

  IDataProvider* again = Open("alpha");
  EXPECT_EQ(again, provider);
  EXPECT_EQ(Cache(again)->index_size(), 3u);
  const ReadResult got = Read(again, alpha, spec);
  ASSERT_TRUE(got.completed);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, spec.offset, spec.length));
  EXPECT_EQ(ServerDataRequests(), fetched);
  again->Close(0);
}

}  // namespace
}  // namespace tarnwick::test

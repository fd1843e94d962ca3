// Host reads through IDataProvider::Read against a real tarnwick-server:
// every completed read is the image's bytes, wherever it falls; what the
// cache keeps and fetches for it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cache/cache_fixture.h"

namespace tarnwick::test {
namespace {

// Not a multiple of the block: the last block is short.
constexpr size_t kDiskSize = 80 * kBlock + 4321;

// Blocks a read of [offset, offset + length) covers.
uint64_t BlocksCovered(uint64_t offset, uint32_t length) {
  // The start's distance into its block is added before rounding up. A read of 10 bytes at kBlock
  // - 2 gives (2 * kBlock + 7) / kBlock = 2. Length 0 gives 0 only at a block boundary; inside a
  // block it would give 1.
  return (offset % kBlock + length + kBlock - 1) / kBlock;
}

struct ByteCase {
  // Also the suffix of the generated test's name, so it must be unique within the suite and hold
  // only letters, digits and underscores.
  const char* name;
  uint64_t offset;
  uint32_t length;
  bool direct = false;  // goes to the server past the cache
};

// GoogleTest finds this through argument-dependent lookup; without it a failing case would be
// shown as the raw bytes of the struct.
void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.name; }

class ByteExactTest : public CacheTest, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(ByteExactTest, ReadsTheImageBytes) {
  // A fatal failure inside StartCache returns from StartCache alone; the macro ends the test here
  // too, before it uses a server that did not start.
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 11}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  const ByteCase& c = GetParam();
  // Cold: one fetch per block (or the one direct request); then again from
  // the cache without any request, unless the cache is bypassed.
  const int64_t fetches = c.direct ? 1 : static_cast<int64_t>(BlocksCovered(c.offset, c.length));
  const int64_t per_pass[2] = {fetches, c.direct ? 1 : 0};
  for (int pass = 0; pass < 2; ++pass) {
    // The server's count keeps growing over the test, so each pass is measured as a difference.
    const int64_t before = ServerDataRequests();
    const ReadResult got = Read(provider, alpha, {c.offset, c.length});
    // Pending is expected on the cached pass too: an accepted read reports its result through the
    // completion, not the return value.
    ASSERT_EQ(got.read, kStatusPending) << "pass " << pass;
    ASSERT_TRUE(got.completed);
    EXPECT_EQ(got.outcome.status, kStatusSuccess) << "pass " << pass;
    EXPECT_EQ(got.outcome.length, c.length);
    // A plain comparison, so that a mismatch does not print buffers of a megabyte or more.
    EXPECT_TRUE(Bytes(got) == Expected(alpha, c.offset, c.length)) << "pass " << pass;
    ASSERT_TRUE(BatchesDone(provider));
    EXPECT_EQ(ServerDataRequests() - before, per_pass[pass]) << "pass " << pass;
  }
  provider->Close(0);
}

// The last 5000 bytes begin 679 bytes before block 80, since that block holds 4321, and so take
// two fetches. The read from block 79 ends 10 bytes into block 80. Length zero sits on a block
// boundary and expects no fetch, yet still completes. The last two cases differ by one byte in
// length, which pins where the direct path begins.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ByteExactTest,
    ::testing::Values(ByteCase{"InsideOneBlock", 3 * kBlock + 100, 4096},
                      ByteCase{"WholeBlock", 5 * kBlock, kBlock},
                      ByteCase{"AcrossTwoBlocks", kBlock - 2, 10},
                      ByteCase{"ManyBlocksUnaligned", 7 * kBlock + 777, 1048576 + 13},
                      ByteCase{"LastBytesOfTheDisk", kDiskSize - 5000, 5000},
                      ByteCase{"AcrossIntoTheShortLastBlock", 79 * kBlock + 10, kBlock},
                      ByteCase{"LengthZero", 4 * kBlock, 0},
                      ByteCase{"JustBelowTheDirectPath", 17, 8388607},
                      ByteCase{"TheDirectPath", 3, 8388608, true}),
    [](const auto& info) { return std::string(info.param.name); });

using CacheReadTest = CacheTest;

TEST_F(CacheReadTest, AReadInsideOneBlockIsHandedTheBlockBufferItself) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 12}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  const uint64_t offset = 3 * kBlock + 100;
  // Completed by the fetch, then from the cache inside Read.
  for (int pass = 0; pass < 2; ++pass) {
    const ReadResult got = Read(provider, alpha, {offset, 4096});
    ASSERT_TRUE(got.completed);
    ASSERT_EQ(got.outcome.status, kStatusSuccess);
    // Inspect is given the block's start, so the host's pointer must lie 100 bytes into that
    // buffer. A copied result would have the right bytes but fail the pointer check.
    const BlockView block = Inspect(provider, 3 * kBlock);
    ASSERT_TRUE(block.indexed);
    EXPECT_EQ(got.outcome.pointer, block.data + 100) << "pass " << pass;
    EXPECT_TRUE(Bytes(got) == Expected(alpha, offset, 4096));
  }
  provider->Close(0);
}

TEST_F(CacheReadTest, NoDataFlagSucceedsEmptyAfterTheBlocksAreFetched) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 13}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  // Blocks 2, 3 and 4.
  const ReadResult got = Read(provider, alpha, {2 * kBlock + 5, 2 * kBlock, kRequestFlagNoData});
  ASSERT_EQ(got.read, kStatusPending);
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.outcome.status, kStatusSuccess);
  EXPECT_EQ(got.outcome.length, 0u);
  EXPECT_FALSE(got.outcome.has_data);
  // By the completion every block is there and ready.
  for (uint64_t b = 2; b <= 4; ++b) {
    const BlockView block = Inspect(provider, b * kBlock);
    EXPECT_TRUE(block.indexed) << "block " << b;
    // A ready block's state is its number of valid bytes, here a full block.
    EXPECT_EQ(block.state, static_cast<int32_t>(kBlock)) << "block " << b;
    EXPECT_TRUE(block.bytes == Expected(alpha, b * kBlock, kBlock)) << "block " << b;
  }
  EXPECT_EQ(ServerDataRequests(), 3);
  // The completion is relied on for ready blocks only; the index count and the listing are checked
  // once the batch has finished.
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(Cache(provider)->index_size(), 3u);
  for (uint64_t b = 2; b <= 4; ++b) EXPECT_TRUE(Inspect(provider, b * kBlock).listed) << b;
  provider->Close(0);
}

TEST_F(CacheReadTest, RequestClass254NeitherPromotesNorReadsAhead) {
  // With these settings an ordinary one-block read would start 8 blocks of read-ahead: 3 times 1,
  // raised to the minimum. A count of 1 after the first read therefore shows that class 254
  // started none.
  entry::ReadAheadSettings read_ahead;
  read_ahead.multiple = 3;
  read_ahead.minSegment = 8;
  read_ahead.maxSegment = 24;
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 14}}, {}, 4, cache::CacheTimings(),
                                     uint64_t{1} << 30, read_ahead));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");

  // A missing block: one fetch, no run after it.
  ReadResult got = Read(provider, alpha, {5 * kBlock + 9, 300, 0, kRequestClass254});
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(got.outcome.status, kStatusSuccess);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, 5 * kBlock + 9, 300));
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(ServerDataRequests(), 1);
  EXPECT_EQ(Cache(provider)->index_size(), 1u);
  EXPECT_EQ(Inspect(provider, 5 * kBlock).origin, cache::kOriginDemand254);

  // Blocks from read-ahead keep their origin under a class-254 read.
  ASSERT_EQ(Cache(provider)->ReadAhead(10 * kBlock, 4), kStatusPending);
  // Blocks 10 to 13 must have arrived before the reads below, as an ordinary read of a block still
  // pending from read-ahead sends a fetch of its own.
  ASSERT_TRUE(BatchesDone(provider));
  // After offset and length come the request flags, the request class and the parameter flags.
  got = Read(provider, alpha, {11 * kBlock, 2 * kBlock, 0, kRequestClass254});
  ASSERT_TRUE(got.completed);
  EXPECT_TRUE(Bytes(got) == Expected(alpha, 11 * kBlock, 2 * kBlock));
  EXPECT_EQ(Inspect(provider, 11 * kBlock).origin, cache::kOriginReadAhead);
  EXPECT_EQ(Inspect(provider, 12 * kBlock).origin, cache::kOriginReadAhead);
  // An ordinary read of the same block claims it for demand.
  got = Read(provider, alpha, {11 * kBlock, 10, 0, 0, kReadFlagNoReadAhead});
  ASSERT_TRUE(got.completed);
  EXPECT_EQ(Inspect(provider, 11 * kBlock).origin, cache::kOriginDemand);
  ASSERT_TRUE(BatchesDone(provider));
  // One fetch for block 5 and four for blocks 10 to 13. Claiming block 11 for demand changed its
  // origin without fetching it again.
  EXPECT_EQ(ServerDataRequests(), 5);
  EXPECT_EQ(Cache(provider)->index_size(), 5u);
  provider->Close(0);
}

// Reads refused at once: no completion, no fetch, nothing cached.
struct RefusedCase {
  const char* name;
  uint64_t offset;
  uint32_t length;
  int32_t record_length_delta;  // the host record's length differs by this
  Status expected;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedReadTest : public CacheTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedReadTest, ReturnsTheStatusWithoutCompletion) {
  ASSERT_NO_FATAL_FAILURE(StartCache({{"alpha", kDiskSize, 15}}));
  const TestDisk& alpha = disk("alpha");
  IDataProvider* provider = Open("alpha");
  const RefusedCase& c = GetParam();
  HostReadRequest request;
  ReadParams params;
  // The request is built by hand instead of through the fixture's Read, because the record has to
  // be altered before the provider sees it.
  MakeRead(alpha, {c.offset, c.length}, &request, &params);
  // The cast wraps a negative delta, and the unsigned addition then subtracts it, so the record
  // can be made shorter as well as longer.
  request.read_length += static_cast<uint32_t>(c.record_length_delta);
  EXPECT_EQ(provider->Read(&request, &params), c.expected);
  // Waiting comes before the zero checks, so that a fetch sent by mistake has finished and shows
  // in the counts.
  ASSERT_TRUE(BatchesDone(provider));
  EXPECT_EQ(host_.read_completions().stray_completions(), 0u);
  EXPECT_EQ(ServerDataRequests(), 0);
  EXPECT_EQ(Cache(provider)->index_size(), 0u);
  provider->Close(0);
}

// The first case ends at kDiskSize + 1, and the second at block 81 although it starts in a full
// block. An empty read is refused too when its offset lies beyond the end. The last range is
// valid: only the record's 4097 against the parameters' 4096 makes it fail, and with a different
// status.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedReadTest,
    ::testing::Values(
        RefusedCase{"EndsOneBytePastTheDisk", kDiskSize - 100, 101, 0, kStatusEndOfFile},
        RefusedCase{"AcrossTheEndFromAnEarlierBlock", 78 * kBlock, 3 * kBlock, 0, kStatusEndOfFile},
        RefusedCase{"StartsAtTheEnd", kDiskSize, 1, 0, kStatusEndOfFile},
        RefusedCase{"EmptyBeyondTheEnd", kDiskSize + kBlock, 0, 0, kStatusEndOfFile},
        RefusedCase{"RecordLengthDiffers", 0, 4096, 1, kStatusInvalidParameter}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test

// The NBD server's kept reply buffers: a returned buffer serves the next
// read of its size class, and no more than the limit is kept.
#include "host/nbd/reply_buffers.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace tarnwick::host::nbd {
namespace {

constexpr size_t kGranule = ReplyBuffers::kGranule;

TEST(ReplyBuffersTest, AReturnedBufferServesTheNextReadOfItsSize) {
  ReplyBuffers pool;
  uint8_t* first = nullptr;
  {
    ReplyBuffers::Buffer buffer = pool.Take(4096);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer.get(), 0xAB, kGranule);  // the whole capacity is usable
    first = buffer.get();
  }
  EXPECT_EQ(pool.kept_bytes(), kGranule);
  // Same capacity (one granule): the kept buffer; another one: a new buffer.
  ReplyBuffers::Buffer again = pool.Take(kGranule);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  ReplyBuffers::Buffer larger = pool.Take(kGranule + 1);
  ASSERT_NE(larger, nullptr);
  EXPECT_NE(larger.get(), first);
  larger.reset();
  EXPECT_EQ(pool.kept_bytes(), 2 * kGranule);
}

TEST(ReplyBuffersTest, KeepsNoMoreThanTheLimit) {
  ReplyBuffers pool;
  const size_t count = ReplyBuffers::kMaxKeptBytes / (4 * kGranule) + 3;
  std::vector<ReplyBuffers::Buffer> held;
  for (size_t i = 0; i < count; ++i) {
    held.push_back(pool.Take(4 * kGranule));
    ASSERT_NE(held.back(), nullptr);
  }
  held.clear();
  EXPECT_EQ(pool.kept_bytes(), ReplyBuffers::kMaxKeptBytes);
}

}  // namespace
}  // namespace tarnwick::host::nbd

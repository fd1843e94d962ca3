// The values TarnwickInit derives from the configuration: the gate, the
// version text, the thread count and the cache size.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "entry/cache_size.h"
#include "entry/start_gate.h"
#include "entry/thread_count.h"
#include "entry/version_text.h"

namespace tarnwick::entry {
namespace {

// ---- the gate ----

struct GateCase {
  const char* name;
  uint32_t netbar;
  uint8_t flags;
  Status expected;
};

// Each row pairs a netbar value with the flag byte, and either one alone can decline the start.
class StartGateTest : public testing::TestWithParam<GateCase> {};

TEST_P(StartGateTest, DeclinesOrLetsThrough) {
  PluginInitParam param = {};
  param.flags = GetParam().flags;
  // Set to a nonzero value in every row, while the expected status follows from netbar and flags
  // alone.
  param.host_value = 0xFFFF;
  EXPECT_EQ(CheckStartGate(GetParam().netbar, param), GetParam().expected);
}

// The last two rows pin the decline flag to the lowest bit: 0xFE sets every other bit and passes,
// 0xFF adds that bit and declines.
INSTANTIATE_TEST_SUITE_P(
    Gates, StartGateTest,
    testing::Values(GateCase{"NoNetbar", 0, 0, kStatusPluginDeclined},
                    GateCase{"Netbar", 1, 0, kStatusSuccess},
                    GateCase{"AnyNonZeroNetbar", 0xFFFFFFFF, 0, kStatusSuccess},
                    GateCase{"HostDeclines", 1, kInitFlagDecline, kStatusPluginDeclined},
                    GateCase{"BothDecline", 0, kInitFlagDecline, kStatusPluginDeclined},
                    GateCase{"OtherFlagBitsDoNotCount", 7, 0xFE, kStatusSuccess},
                    GateCase{"AllFlagBits", 7, 0xFF, kStatusPluginDeclined}),
    [](const testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// ---- the version text ----

TEST(VersionTextTest, CarriesTheAddressAsRead) {
  // The address text is carried over without being checked: an empty one leaves nothing after
  // "addr:", and "server::x %s" keeps its double colon and its %s, so it must not be used as a
  // format string.
  EXPECT_EQ(VersionText("10.1.2.3:8000"), "ver:1.0.12272.16374, addr:10.1.2.3:8000");
  EXPECT_EQ(VersionText(""), "ver:1.0.12272.16374, addr:");
  EXPECT_EQ(VersionText("server::x %s"), "ver:1.0.12272.16374, addr:server::x %s");
}

// ---- the thread count ----

struct ThreadCase {
  uint32_t configured;
  uint32_t expected;
};

class ThreadCountTest : public testing::TestWithParam<ThreadCase> {};

// Values outside the range fall back to 10 and are not clamped to the nearer end: 501 gives 10,
// not 500.
TEST_P(ThreadCountTest, KeepsOneTo500) {
  EXPECT_EQ(ThreadCount(GetParam().configured), GetParam().expected);
}

// 0xFFFFFFFF and 0x80000000 would be negative as signed numbers, so a signed comparison with 500
// alone would let them through.
INSTANTIATE_TEST_SUITE_P(Counts, ThreadCountTest,
                         testing::Values(ThreadCase{0, 10}, ThreadCase{0xFFFFFFFF, 10},
                                         ThreadCase{0x80000000, 10}, ThreadCase{501, 10},
                                         ThreadCase{1, 1}, ThreadCase{2, 2}, ThreadCase{500, 500},
                                         ThreadCase{10, 10}, ThreadCase{499, 499}));

// ---- the cache size ----

constexpr uint64_t GiB(double n) { return static_cast<uint64_t>(n * static_cast<double>(kGiB)); }

// The answer FakeMemory gives next; an empty value stands for a failed query, which is not the
// same as a known size of 0.
std::optional<uint64_t> g_memory;
int g_memory_queries = 0;

// Takes no arguments, so the test hands it the answer and reads back the number of calls through
// the two globals.
std::optional<uint64_t> FakeMemory() {
  ++g_memory_queries;
  return g_memory;
}

// The memory is filled in even where the setting decides, so a result taken from the wrong source
// shows up.
struct CacheCase {
  const char* name;
  uint32_t configured;
  std::optional<uint64_t> memory;
  uint32_t expected_gib;
};

class CacheSizeTest : public testing::TestWithParam<CacheCase> {};

TEST_P(CacheSizeTest, FromSettingOrMemory) {
  const CacheCase& c = GetParam();
  g_memory = c.memory;
  // The globals outlive a single case, so the count must start again from zero or earlier queries
  // would be added to it.
  g_memory_queries = 0;
  EXPECT_EQ(CacheSizeGiB(c.configured, &FakeMemory), c.expected_gib);
  // The value is widened before the shift because 64 << 30 is 2^36, which does not fit in 32 bits.
  EXPECT_EQ(CacheSizeBytes(c.configured, &FakeMemory), uint64_t{c.expected_gib} << 30);
  // The memory is asked only when the setting leaves the choice to it.
  EXPECT_EQ(g_memory_queries, c.configured == 0 ? 2 : 0);
}

// Settings from 1 to 64 are taken as they are and larger ones give 40. With a setting of 0 the
// memory decides in steps, and the rows sit on both sides of several edges: one byte below 5 GiB
// gives 1, exactly 5 GiB gives 2; one byte below 60 GiB gives 10, exactly 60 GiB gives 30. A known
// memory of 0 gives 1, but a failed query gives 5.
INSTANTIATE_TEST_SUITE_P(Sizes, CacheSizeTest,
                         testing::Values(CacheCase{"Configured64", 64, GiB(8), 64},
                                         CacheCase{"Configured1", 1, GiB(64), 1},
                                         CacheCase{"Configured65", 65, GiB(8), 40},
                                         CacheCase{"ConfiguredMinusOne", 0xFFFFFFFF, GiB(8), 40},
                                         CacheCase{"ConfiguredHuge", 0x80000000, GiB(8), 40},
                                         CacheCase{"Memory8GiB", 0, GiB(8), 2},
                                         CacheCase{"Memory64GiB", 0, GiB(64), 30},
                                         CacheCase{"MemoryNone", 0, 0, 1},
                                         CacheCase{"MemoryJustBelow5GiB", 0, GiB(5) - 1, 1},
                                         CacheCase{"MemoryExactly5GiB", 0, GiB(5), 2},
                                         CacheCase{"MemoryJustBelow15GiB", 0, GiB(15) - 1, 2},
                                         CacheCase{"MemoryExactly15GiB", 0, GiB(15), 3},
                                         CacheCase{"MemoryExactly30GiB", 0, GiB(30), 9},
                                         CacheCase{"MemoryExactly40GiB", 0, GiB(40), 10},
                                         CacheCase{"MemoryJustBelow60GiB", 0, GiB(60) - 1, 10},
                                         CacheCase{"MemoryExactly60GiB", 0, GiB(60), 30},
                                         CacheCase{"MemoryLargest", 0, UINT64_MAX, 30},
                                         CacheCase{"MemoryQueryFails", 0, std::nullopt, 5}),
                         [](const testing::TestParamInfo<CacheCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarnwick::entry

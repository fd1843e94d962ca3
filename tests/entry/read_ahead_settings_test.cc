/*
 * Checks how a text of up to three comma-separated numbers becomes the read-ahead settings, and
 * how those are logged. A table runs the parser through usual, incomplete and extreme texts, and
 * the logging test then feeds some of the same texts through the parser into a captured log.
 * Numbers that the text does not supply take defaults, and those out of range are clamped to what
 * 32 bits can hold.
 */
#include "entry/read_ahead_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/scratch_dir.h"
#include "log/log_level.h"
#include "log/messages.h"

namespace tarnwick::entry {
namespace {

// The value at which a number too large for 32 bits stops, instead of wrapping round.
constexpr uint32_t kMax = UINT32_MAX;
// What the numbers of a text that supplies none give.
constexpr uint32_t kDefaultMin = 8388608;   // 1048576 MiB
constexpr uint32_t kDefaultMax = 25165824;  // 3145728 MiB

struct ReadAheadCase {
  const char* name;
  const char* text;
  uint32_t multiple;
  uint32_t min_segment;
  uint32_t max_segment;
};

// Prints the text itself on a failure, as that is the input to try again.
std::ostream& operator<<(std::ostream& os, const ReadAheadCase& c) { return os << c.text; }

class ReadAheadParseTest : public testing::TestWithParam<ReadAheadCase> {};

// The multiple is truncated as it stands, and the segments are multiplied by eight first:
// "1.9,1.99,4.2" gives 1, then 15 from 15.92 and 33 from 33.6.
TEST_P(ReadAheadParseTest, GivesTheSettings) {
  const ReadAheadCase& c = GetParam();
  ReadAheadSettings s = ParseReadAheadSettings(c.text);
  EXPECT_EQ(s.multiple, c.multiple);
  EXPECT_EQ(s.minSegment, c.min_segment);
  EXPECT_EQ(s.maxSegment, c.max_segment);
}

// The scan ends at the first place where no number or comma fits, and what is left keeps the
// defaults 3, kDefaultMin and kDefaultMax: "2,,4" yields only the 2. The empty text is a case of
// its own and gives zeros, while blanks alone give the defaults. A maximum that ends up as 0 also
// sets the multiple to 0, even from 0.1, which becomes 0.8 and is truncated. A minimum above the
// maximum is kept. At the top, 536870911.875 times eight is exactly 4294967295, and 536870912 is
// clamped to it.
const ReadAheadCase kReadAheadCases[] = {
    // The documented ones.
    {"TwoOneFour", "2,1,4", 2, 8, 32},
    {"MaxZeroTurnsOff", "2,1,0", 0, 8, 0},
    {"LoneMultiple", "2", 2, kDefaultMin, kDefaultMax},
    {"FractionsTruncate", "0.5,0.1,0.2", 0, 0, 1},
    {"Empty", "", 0, 0, 0},

    // Numbers the text leaves out, and how the scan stops.
    {"TwoNumbers", "2,1", 2, 8, kDefaultMax},
    {"TrailingComma", "2,1,", 2, 8, kDefaultMax},
    {"EmptyMiddle", "2,,4", 2, kDefaultMin, kDefaultMax},
    {"BlankBeforeComma", "2 ,1,4", 2, kDefaultMin, kDefaultMax},
    {"BlanksAfterCommas", "2, 1,\t4", 2, 8, 32},
    {"LeadingBlank", " 2,1,4", 2, 8, 32},
    {"OnlyBlanks", "   ", 3, kDefaultMin, kDefaultMax},
    {"Garbage", "abc", 3, kDefaultMin, kDefaultMax},
    {"LeadingComma", ",1,4", 3, kDefaultMin, kDefaultMax},
    {"GarbageAfterThird", "2,1,4xyz", 2, 8, 32},
    {"FourthIgnored", "2,1,4,5", 2, 8, 32},
    {"SemicolonsAreNoCommas", "2;1;4", 2, kDefaultMin, kDefaultMax},
    {"Exponent", "2,1e1,4", 2, 80, 32},
    {"TruncatesEach", "1.9,1.99,4.2", 1, 15, 33},
    {"MaxRoundsToZero", "2,1,0.1", 0, 8, 0},
    {"MinAboveMax", "3,16,1", 3, 128, 8},
    {"ZeroMultipleKeepsSegments", "0,1,4", 0, 8, 32},

    // Hostile values: every conversion to u32 is defined.
    {"NegativeMultiple", "-1,1,4", 0, 8, 32},
    {"SmallNegativeMultiple", "-0.9,1,4", 0, 8, 32},
    {"NegativeMin", "2,-1,4", 2, 0, 32},
    {"NegativeMax", "2,1,-4", 0, 8, 0},
    {"MultipleAtTheTop", "4294967295,1,4", kMax, 8, 32},
    {"MultipleJustOver", "4294967296,1,4", kMax, 8, 32},
    {"HugeMultiple", "5e18,1,4", kMax, 8, 32},
    {"SegmentBelowTheTop", "2,536870911.75,4", 2, kMax - 1, 32},
    {"SegmentAtTheTop", "2,536870911.875,4", 2, kMax, 32},
    {"SegmentJustOver", "2,536870912,4", 2, kMax, 32},
    {"HugeSegments", "2,1e300,1e300", 2, kMax, kMax},
    {"OverflowingNumber", "1e999,1e999,1e999", kMax, kMax, kMax},
    {"NegativeOverflow", "2,1,-1e999", 0, 8, 0},
    {"Underflow", "2,1e-999,4", 2, 0, 32},
};

INSTANTIATE_TEST_SUITE_P(Texts, ReadAheadParseTest, testing::ValuesIn(kReadAheadCases),
                         [](const testing::TestParamInfo<ReadAheadCase>& info) {
                           return std::string(info.param.name);
                         });

// Every settings line, also the all-zero one, is a level-2 "[init]" line
// with multiple, minSegment and maxSegment in that order.
TEST(ReadAheadLogTest, WritesTheInitLine) {
  testing_support::LogCapture capture;
  ASSERT_EQ(capture.open_status(), 0);
  const char* texts[] = {"2,1,4", "2,1,0", "2", "0.5,0.1,0.2", ""};
  for (const char* text : texts)
    LogReadAheadSettings(ParseReadAheadSettings(text), capture.logger());

  // Builds the expected line from the logger's own format and level tag, so the test fixes the
  // level and the order of the numbers but not the wording.
  auto line = [](uint32_t multiple, uint32_t min_segment, uint32_t max_segment) {
    char message[256];
    std::snprintf(message, sizeof(message), log::msg::kInitReadAheadSettings, multiple, min_segment,
                  max_segment);
    return std::string(log::LevelTag(log::kLevelInfo)) + message;
  };
  // Comparing the whole list also shows that each call wrote one line, in the order of the calls,
  // and that nothing else was logged.
  EXPECT_EQ(capture.Entries(), (std::vector<std::string>{line(2, 8, 32), line(0, 8, 0),
                                                         line(2, kDefaultMin, kDefaultMax),
                                                         line(0, 0, 1), line(0, 0, 0)}));
}

}  // namespace
}  // namespace tarnwick::entry

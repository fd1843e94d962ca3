/*
 * Pins the exact text of log line heads, level tags and daily file names, and which date fields
 * make two days differ. Tables of cases cover the tags and heads, while single tests cover the
 * size limits, the file names and the date key. A shared helper supplies one fixed date, so cases
 * vary just the time unless they change a date field themselves.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include <string>

#include "log/log_level.h"

namespace tarnwick::log {
namespace {

struct TagCase {
  int32_t level;
  const char* tag;
};

// Lets GoogleTest name the failing level instead of printing the struct's bytes.
std::ostream& operator<<(std::ostream& os, const TagCase& c) { return os << "level " << c.level; }

class LevelTagTest : public testing::TestWithParam<TagCase> {};

TEST_P(LevelTagTest, TagOfLevel) { EXPECT_STREQ(LevelTag(GetParam().level), GetParam().tag); }

// Levels above 6 are expected to fall back to the tag of level 0.
INSTANTIATE_TEST_SUITE_P(Levels, LevelTagTest,
                         testing::Values(TagCase{0, "[Verb ] \t"}, TagCase{1, "[Debug] \t"},
                                         TagCase{2, "[Info ] \t"}, TagCase{3, "[WarnI] \t"},
                                         TagCase{4, "[Warn ] \t"}, TagCase{5, "[Error] \t"},
                                         TagCase{6, "[Fatal] \t"}, TagCase{7, "[Verb ] \t"},
                                         TagCase{8, "[Verb ] \t"}, TagCase{1000, "[Verb ] \t"}));

platform::LocalDateTime Time(uint16_t hour, uint16_t minute, uint16_t second, uint16_t ms) {
  platform::LocalDateTime t{};
  t.year = 2024;
  t.month = 3;
  t.day_of_week = 2;
  t.day = 5;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.milliseconds = ms;
  return t;
}

struct HeadCase {
  const char* name;
  platform::LocalDateTime time;
  uint32_t thread_id;
  const char* expected;
};

std::ostream& operator<<(std::ostream& os, const HeadCase& c) { return os << c.name; }

class LineHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(LineHeadTest, Formats) {
  const HeadCase& c = GetParam();
  char out[96];
  size_t n = FormatLineHead(out, sizeof(out), c.time, " ", c.thread_id, "[Info ] \t");
  // Comparing exactly n characters checks the returned length too; the zero after them must not be
  // counted in it.
  EXPECT_EQ(std::string(out, n), c.expected);
  EXPECT_EQ(out[n], '\0');
}

// The thread id is upper-case hexadecimal, padded to at least six digits but never cut: 0x1A2C
// gives 001A2C, and 0x1234567 keeps its seven.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineHeadTest,
    testing::Values(
        HeadCase{"Padded", Time(9, 5, 3, 42), 0x1A2C, "09:05:03.042 T001A2C\t[Info ] \t"},
        HeadCase{"SixDigits", Time(23, 59, 59, 999), 0xABCDEF, "23:59:59.999 TABCDEF\t[Info ] \t"},
        HeadCase{"MoreThanSixDigits", Time(0, 0, 0, 0), 0x1234567,
                 "00:00:00.000 T1234567\t[Info ] \t"},
        HeadCase{"LargestId", Time(12, 0, 7, 5), 0xFFFFFFFF, "12:00:07.005 TFFFFFFFF\t[Info ] \t"},
        HeadCase{"ZeroId", Time(1, 2, 3, 4), 0, "01:02:03.004 T000000\t[Info ] \t"}),
    [](const testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

TEST(LineHeadTest, LongestRealHeadFitsTheOverhead) {
  char out[96];
  // Longest tag, largest id, one-character separator.
  size_t n = FormatLineHead(out, sizeof(out), Time(23, 59, 59, 999), " ", 0xFFFFFFFF, "[Fatal] \t");
  // Head + CR LF + zero within separator + overhead.
  EXPECT_LE(n + 3, 1 + kLineOverhead);
}

TEST(LineHeadTest, CutToCapacity) {
  char out[8];
  size_t n = FormatLineHead(out, sizeof(out), Time(9, 5, 3, 42), " ", 1, "[Info ] \t");
  // Eight bytes hold seven characters and the zero. The result is the length written, not the
  // length the whole head would need.
  EXPECT_EQ(n, 7u);
  EXPECT_STREQ(out, "09:05:0");
}

TEST(DailyFileNameTest, PrefixAndDate) {
  platform::LocalDateTime t = Time(9, 5, 3, 42);
  EXPECT_EQ(DailyFileName("log/TarnwickChannel/C", t), "log/TarnwickChannel/C20240305.log");
  EXPECT_EQ(DailyFileName("", t), "20240305.log");
  // A three-digit year is padded to four, which keeps the date part eight digits wide.
  t.year = 987;
  t.month = 12;
  t.day = 31;
  EXPECT_EQ(DailyFileName("C", t), "C09871231.log");
}

TEST(DateKeyTest, SameDayOnlyWhenDateFieldsAgree) {
  platform::LocalDateTime a = Time(0, 0, 0, 0);
  platform::LocalDateTime b = Time(23, 59, 59, 999);
  EXPECT_EQ(DateKey(a), DateKey(b));
  b.day = 6;
  EXPECT_NE(DateKey(a), DateKey(b));
  // Starting again from a makes each check differ in a single field.
  b = a;
  b.month = 4;
  EXPECT_NE(DateKey(a), DateKey(b));
  b = a;
  b.year = 2025;
  EXPECT_NE(DateKey(a), DateKey(b));
  b = a;
  // The weekday counts as well, even when year, month and day agree.
  b.day_of_week = 3;
  EXPECT_NE(DateKey(a), DateKey(b));
}

}  // namespace
}  // namespace tarnwick::log

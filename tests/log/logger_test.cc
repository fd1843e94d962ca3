/*
 * Checks what a Logger writes to its daily files, byte for byte, under a clock the tests control.
 * The fixture gives each test a fresh directory and a known time; the test opens a Logger on a
 * prefix, prints, and compares the file with text built from Head plus the message. The clock is a
 * plain function over shared globals, so a SetTime between two Print calls is what moves a logger
 * to another day. Files are often read back while the logger is still open, so a line must have
 * left the logger when Print returns.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/messages.h"
#include "platform/path.h"
#include "platform/thread.h"

#ifndef _WIN32
#include <sys/resource.h>

#include "support/child_exit.h"
#endif

namespace tarnwick::log {
namespace {

namespace fs = std::filesystem;
using platform::kPathSeparator;
using platform::LocalDateTime;

// ---- a clock the tests set ----

std::mutex g_clock_mutex;
// Read and written only under g_clock_mutex. SetUp resets it, so no test inherits the time an
// earlier one left.
LocalDateTime g_now;

void FakeClock(LocalDateTime* out) {
  std::lock_guard<std::mutex> hold(g_clock_mutex);
  *out = g_now;
}

// The day comes before the day of the week here, while LocalDateTime holds them the other way
// round. SetTime(2024, 3, 5, 2, ...) means the 5th, weekday 2; passing the two on unswapped would
// give a file dated 20240302.
void SetTime(uint16_t year, uint16_t month, uint16_t day, uint16_t day_of_week, uint16_t hour,
             uint16_t minute, uint16_t second, uint16_t ms) {
  std::lock_guard<std::mutex> hold(g_clock_mutex);
  g_now = LocalDateTime{year, month, day_of_week, day, hour, minute, second, ms};
}

// Binary mode keeps each \r\n as it is on every platform. A missing file and an empty one both
// give an empty string, so tests that must tell them apart ask fs::exists or fs::file_size.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pads to six digits but never cuts: 0x1A2B gives 001A2B, and an id of eight digits keeps all
// eight.
std::string Hex6(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof(text), "%06X", id);
  return text;
}

// The head of a line written by this thread at `time`.
std::string Head(const char* time, const char* tag) {
  // The id is that of the calling thread, so the expected text must be built on the thread that
  // printed. The tag brings its own blank and tab; the message follows it directly.
  return std::string(time) + " T" + Hex6(platform::CurrentThreadId()) + "\t" + tag;
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running side by side, the counter separates the
    // tests within one. A directory left behind under a reused id is removed before use.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("tw_log_" + std::to_string(tarnwick::platform::CurrentProcessId()) + "_" +
            std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // canonical needs an existing path, so it runs after create_directories.
    root_ = fs::canonical(dir_).string();
    // Only dir_ exists so far; log/TarnwickChannel is left for Open to make. The final C is no
    // directory but the start of the file name, as in C20240305.log.
    prefix_ = Native(root_ + "/log/TarnwickChannel/C");
    SetTime(2024, 3, 5, 2, 9, 5, 3, 42);
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string Native(const std::string& path) {
    std::string native;
    for (char c : path) native += c == '/' ? kPathSeparator : c;
    return native;
  }
  std::string FileOf(const std::string& date) const { return prefix_ + date + ".log"; }

  fs::path dir_;
  std::string root_;
  std::string prefix_;
};

// ---- levels ----

struct LevelCase {
  int32_t level;
  // When false, Print must return 0 and leave the file empty.
  bool written;
  const char* tag;
};

// Lets the test framework name the failing level instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const LevelCase& c) { return os << "level " << c.level; }

class LoggerLevelTest : public LoggerTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(LoggerLevelTest, WritesFromLevelTwoWithTheLevelsTag) {
  const LevelCase& c = GetParam();
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  EXPECT_EQ(logger.Print(c.level, "message %d", 1), c.written ? 1 : 0);
  std::string expected = c.written ? Head("09:05:03.042", c.tag) + "message 1\r\n" : "";
  EXPECT_EQ(ReadAll(FileOf("20240305")), expected);
}

// The cases sit on both sides of the limit: 1 is dropped and 2 is written. 7 and 8 share one tag,
// so a level above the named ones is still written.
INSTANTIATE_TEST_SUITE_P(
    Levels, LoggerLevelTest,
    testing::Values(LevelCase{-1, false, ""}, LevelCase{0, false, ""}, LevelCase{1, false, ""},
                    LevelCase{2, true, "[Info ] \t"}, LevelCase{3, true, "[WarnI] \t"},
                    LevelCase{4, true, "[Warn ] \t"}, LevelCase{5, true, "[Error] \t"},
                    LevelCase{6, true, "[Fatal] \t"}, LevelCase{7, true, "[Verb ] \t"},
                    LevelCase{8, true, "[Verb ] \t"}));

// ---- the bytes of a line ----

TEST_F(LoggerTest, LineBytes) {
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  ASSERT_EQ(logger.Print(kLevelWarn, "a=%u b=%s c=%llX", 7u, "x", 0xABCull), 1);
  // One-digit values in the hour, minute, second and millisecond fields must be padded: minute 0
  // and 7 ms give 23:00:59.007.
  SetTime(2024, 3, 5, 2, 23, 0, 59, 7);
  ASSERT_EQ(logger.Print(kLevelError, "%s", "second"), 1);
  EXPECT_EQ(ReadAll(FileOf("20240305")),
            Head("09:05:03.042", "[Warn ] \t") + "a=7 b=x c=ABC\r\n" +
                Head("23:00:59.007", "[Error] \t") + "second\r\n");
}

#ifndef _WIN32
// The debugger's output is standard error here; under Windows it cannot be
// read back.
TEST_F(LoggerTest, WithTheDebuggerFlagEveryWrittenLineAlsoGoesToTheDebugger) {
  for (bool flag : {true, false}) {
    Logger logger(&FakeClock, flag);
    ASSERT_EQ(logger.Open(prefix_), 0);
    // The capture starts after Open, so it holds only what the two Print calls send. The second
    // call is below the lowest level and must add nothing, even with the flag set.
    testing::internal::CaptureStderr();
    logger.Print(kLevelWarn, "to the debugger %d", 7);
    logger.Print(1, "below the lowest level");
    const std::string got = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, flag ? Head("09:05:03.042", "[Warn ] \t") + "to the debugger 7\r\n" : "")
        << flag;
  }
}
#endif

TEST_F(LoggerTest, StartupLineIsGbk) {
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  // The startup level has no tag of its own: it shows the one that levels 7 and 8 get.
  ASSERT_EQ(logger.Print(kLevelStartup, msg::kStartupLine, 4242u, "PC-7", "ver:1.0.12272.16374"), 1);
  // 系统启动 is CF B5 CD B3 C6 F4 B6 AF in GBK.
  EXPECT_EQ(ReadAll(FileOf("20240305")),
            Head("09:05:03.042", "[Verb ] \t") +
                "[P4242] \t[\xCF\xB5\xCD\xB3\xC6\xF4\xB6\xAF]PC:PC-7, ver:1.0.12272.16374\r\n");
}

TEST_F(LoggerTest, SizeCharAndPrecisionFormats) {
  // %z stands where the original texts had MSVC's %I; %hhu and %.*s too must
  // work with every run-time library.
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  // The 3 is the precision for the string after it, so only abc of abcdef may appear.
  ASSERT_EQ(logger.Print(kLevelInfo, msg::kNetMsgReply, 0x80070057u, size_t{5}, 3, "abcdef"), 1);
  // 12345678901 and 0xABCDEF012 both need more than 32 bits, so an argument read too narrow would
  // change the text or shift the arguments after it. The braces reject narrowing, so this compiles
  // only where size_t can hold the value.
  ASSERT_EQ(logger.Print(kLevelWarn, msg::kRecvNoBodyBuffer, static_cast<unsigned char>(3),
                         12345678901ull, 8u, 131072u, size_t{0xABCDEF012}),
            1);
  EXPECT_EQ(ReadAll(FileOf("20240305")),
            Head("09:05:03.042", "[Info ] \t") +
                "[NetMsgSend] \xCA\xD5\xB5\xBD\xBB\xD8\xB8\xB4:0x80070057, data:5, abc\r\n" +
                Head("09:05:03.042", "[Warn ] \t") +
                "[\xBD\xD3\xCA\xD5] mf:3, id:12345678901, "
                "\xC9\xEA\xC7\xEB\xC4\xDA\xB4\xE6\xCA\xA7\xB0\xDC:8, TotalLength:131072, "
                "client:0xABCDEF012\r\n");
}

TEST_F(LoggerTest, LongMessageIsWrittenWhole) {
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  // Far longer than a usual line, so a message cut to some fixed buffer would lose the closing >
  // or the line end.
  std::string long_text(100000, 'q');
  ASSERT_EQ(logger.Print(kLevelInfo, "<%s>", long_text.c_str()), 1);
  EXPECT_EQ(ReadAll(FileOf("20240305")), Head("09:05:03.042", "[Info ] \t") + "<" + long_text +
                                             ">\r\n");
}

TEST_F(LoggerTest, EmptyMessageWritesNothing) {
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  EXPECT_EQ(logger.Print(kLevelError, "%s", ""), 0);
  // The file is there because Open created it; its size of 0 shows that not even a line head was
  // written.
  EXPECT_TRUE(fs::exists(FileOf("20240305")));
  EXPECT_EQ(fs::file_size(FileOf("20240305")), 0u);
}

TEST_F(LoggerTest, EmptyMessageOpensNoFile) {
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  // Moving the day after Open means a written line would need a new file. That none appears shows
  // that an empty message is dropped before the logger changes files.
  SetTime(2024, 3, 6, 3, 0, 0, 0, 0);
  EXPECT_EQ(logger.Print(kLevelError, "%s", ""), 0);
  EXPECT_FALSE(fs::exists(FileOf("20240306")));
}

// ---- files and days ----

TEST_F(LoggerTest, OpenCreatesTheDirectories) {
  // SetUp made only dir_, so Open has to create two levels here, and it creates the day's file
  // without waiting for a line.
  Logger logger(&FakeClock, false);
  EXPECT_EQ(logger.Open(prefix_), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "log" / "TarnwickChannel"));
  EXPECT_TRUE(fs::is_regular_file(FileOf("20240305")));
}

TEST_F(LoggerTest, OpenWithARelativePrefix) {
  fs::path saved = fs::current_path();
  fs::current_path(dir_);
  Logger logger(&FakeClock, false);
  // Results are stored and checked only after the working directory is restored; an ASSERT in
  // between could return early and leave the later tests in a directory that TearDown removes.
  int32_t status = logger.Open(Native("rel/log/C"));
  int written = logger.Print(kLevelInfo, "relative");
  fs::current_path(saved);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(ReadAll(dir_ / "rel" / "log" / "C20240305.log"),
            Head("09:05:03.042", "[Info ] \t") + "relative\r\n");
}

TEST_F(LoggerTest, LinesBeforeOpenGoToTheCurrentDirectory) {
  fs::path saved = fs::current_path();
  fs::current_path(dir_);
  int written;
  {
    // Without Open the prefix is empty, so the file name is just the date, 20240305.log. The block
    // destroys the logger before the working directory changes back.
    Logger logger(&FakeClock, false);
    written = logger.Print(kLevelInfo, "early");
  }
  fs::current_path(saved);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(ReadAll(dir_ / "20240305.log"), Head("09:05:03.042", "[Info ] \t") + "early\r\n");
}

TEST_F(LoggerTest, SameDayRestartAppendsAfterAnEmptyLine) {
  {
    // The block ends the first logger, which stands for a program run that has finished before the
    // next one starts.
    Logger first(&FakeClock, false);
    ASSERT_EQ(first.Open(prefix_), 0);
    ASSERT_EQ(first.Print(kLevelInfo, "first run"), 1);
  }
  SetTime(2024, 3, 5, 2, 18, 30, 0, 1);
  {
    Logger second(&FakeClock, false);
    ASSERT_EQ(second.Open(prefix_), 0);
    ASSERT_EQ(second.Print(kLevelInfo, "second run"), 1);
  }
  // The bare \r\n between the two runs comes from opening a file that already has text; a new file
  // starts directly with its first line.
  EXPECT_EQ(ReadAll(FileOf("20240305")), Head("09:05:03.042", "[Info ] \t") + "first run\r\n" +
                                             "\r\n" + Head("18:30:00.001", "[Info ] \t") +
                                             "second run\r\n");
}

TEST_F(LoggerTest, FirstLineAfterMidnightOpensTheNextDaysFile) {
  SetTime(2024, 3, 5, 2, 23, 59, 59, 999);
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  ASSERT_EQ(logger.Print(kLevelInfo, "before"), 1);
  SetTime(2024, 3, 6, 3, 0, 0, 0, 0);
  ASSERT_EQ(logger.Print(kLevelInfo, "after"), 1);
  // A second line on the new day must follow without an empty line: the file stays open between
  // lines and is not reopened for each.
  ASSERT_EQ(logger.Print(kLevelInfo, "later"), 1);
  EXPECT_EQ(ReadAll(FileOf("20240305")), Head("23:59:59.999", "[Info ] \t") + "before\r\n");
  EXPECT_EQ(ReadAll(FileOf("20240306")), Head("00:00:00.000", "[Info ] \t") + "after\r\n" +
                                             Head("00:00:00.000", "[Info ] \t") + "later\r\n");
}

TEST_F(LoggerTest, EachLineGoesToTheFileOfItsOwnDate) {
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  ASSERT_EQ(logger.Print(kLevelInfo, "one"), 1);
  // No Open is called from here on; the date read for each line alone decides which file it goes
  // to.
  SetTime(2024, 3, 6, 3, 0, 0, 1, 0);
  ASSERT_EQ(logger.Print(kLevelInfo, "two"), 1);
  // A clock set back: the earlier day's file again, reopened after an
  // empty line.
  SetTime(2024, 3, 5, 2, 23, 59, 58, 0);
  ASSERT_EQ(logger.Print(kLevelInfo, "three"), 1);
  EXPECT_EQ(ReadAll(FileOf("20240305")), Head("09:05:03.042", "[Info ] \t") + "one\r\n\r\n" +
                                             Head("23:59:58.000", "[Info ] \t") + "three\r\n");
  EXPECT_EQ(ReadAll(FileOf("20240306")), Head("00:00:01.000", "[Info ] \t") + "two\r\n");
}

TEST_F(LoggerTest, OpenClosesThePreviousFile) {
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  // Same date but another prefix, so it is the second Open, not a change of day, that makes the
  // logger switch files.
  std::string other = Native(root_ + "/other/D");
  ASSERT_EQ(logger.Open(other), 0);
  ASSERT_EQ(logger.Print(kLevelInfo, "to other"), 1);
  EXPECT_EQ(fs::file_size(FileOf("20240305")), 0u);
  EXPECT_EQ(ReadAll(other + "20240305.log"), Head("09:05:03.042", "[Info ] \t") + "to other\r\n");
}

// ---- failures ----

TEST_F(LoggerTest, DirectoryThatCannotBeMadeIsRetriedOnEveryLine) {
  // "log" is a regular file, so log/TarnwickChannel cannot be made.
  std::ofstream(dir_ / "log") << "in the way";
  Logger logger(&FakeClock, false);
  // The literal is above the int32_t range, so the cast gives the negative status that Open
  // returns.
  EXPECT_EQ(logger.Open(prefix_), static_cast<int32_t>(0x80070003));
  EXPECT_EQ(logger.Print(kLevelError, "lost"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "log" / "TarnwickChannel"));

  // Once the directory is there, the next line opens the file.
  fs::remove(dir_ / "log");
  // Open is not called again: the logger kept the prefix of its failed Open, and Print tries the
  // file anew.
  fs::create_directories(dir_ / "log" / "TarnwickChannel");
  EXPECT_EQ(logger.Print(kLevelError, "found"), 1);
  EXPECT_EQ(ReadAll(FileOf("20240305")), Head("09:05:03.042", "[Error] \t") + "found\r\n");
}

TEST_F(LoggerTest, FailedOpenLeavesNoFileOpen) {
  Logger logger(&FakeClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);
  // The temporary stream closes at the end of the statement, leaving a regular file where the next
  // prefix needs a directory.
  std::ofstream(dir_ / "blocked") << "x";
  EXPECT_EQ(logger.Open(Native(root_ + "/blocked/sub/C")), static_cast<int32_t>(0x80070003));
  // Lines now belong to the new prefix, whose file cannot be opened; the
  // previous file gets none.
  EXPECT_EQ(logger.Print(kLevelInfo, "nowhere"), 0);
  EXPECT_EQ(fs::file_size(FileOf("20240305")), 0u);
}

TEST_F(LoggerTest, FileThatCannotBeOpenedGivesTheSystemError) {
  // A directory stands where today's file would be.
  fs::create_directories(FileOf("20240305"));
  // create_directories has also made the parents of that path, so Open gets past the directory
  // step and fails only on the file itself.
  Logger logger(&FakeClock, false);
  EXPECT_EQ(logger.Open(prefix_), static_cast<int32_t>(0x80070005));
  EXPECT_EQ(logger.Print(kLevelInfo, "nowhere"), 0);
  // The next day's file can be opened.
  SetTime(2024, 3, 6, 3, 0, 0, 0, 0);
  EXPECT_EQ(logger.Print(kLevelInfo, "next day"), 1);
  EXPECT_EQ(ReadAll(FileOf("20240306")), Head("00:00:00.000", "[Info ] \t") + "next day\r\n");
}

// A prefix whose full path does not fit the path buffer is no path at all.
TEST_F(LoggerTest, PrefixTooLongForAPathIsRefused) {
  Logger logger(&FakeClock, false);
  const std::string prefix = Native(root_ + "/" + std::string(300, 'p') + "/C");
  EXPECT_EQ(logger.Open(prefix), static_cast<int32_t>(0x80070003));
  // A refused prefix does not send lines to the current directory, as a logger that was never
  // opened would.
  EXPECT_EQ(logger.Print(kLevelError, "lost"), 0);
}

#ifndef _WIN32
// The file cannot grow past a byte limit: the line is not written, Print
// says so, and the writer goes on.
void PrintPastTheFileSizeLimit(const std::string& prefix, const fs::path& dir) {
  // Runs in a child process, since the size limit and the ignored signal hold for the whole
  // process. Open comes before the limit so that only the writes can fail.
  Logger logger(&FakeClock, false);
  if (logger.Open(prefix) != 0) test::ExitSetUpFailed();
  // By default this signal ends the process when a write passes the limit; ignored, the write
  // returns an error that Print can report.
  std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The line head alone takes at least 20 bytes, 14 up to the T
  // and 6 digits, so no whole line fits into 16.
  const rlimit limit = {16, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) test::ExitSetUpFailed();
  EXPECT_EQ(logger.Print(kLevelError, "%s", "longer than sixteen bytes"), 0);
  EXPECT_EQ(logger.Print(kLevelError, "%s", "and again"), 0);
  // The child leaves through an exit call and never reaches TearDown, so it removes its directory
  // itself.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  test::ExitWithTestResult();
}

TEST_F(LoggerTest, AFailedWriteReturnsZero) {
  // In this style the child starts the test program afresh and runs this test up to the statement,
  // SetUp included, so it has a directory of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PrintPastTheFileSizeLimit(prefix_, dir_), testing::ExitedWithCode(0), "");
}
#endif

// ---- threads ----

// Several threads print while the day changes under them: every line lands
// whole in the file of a day, none is lost, and no rotation closes a file
// that a line is being written to.
std::atomic<int> g_day{5};

void RotatingClock(LocalDateTime* out) {
  // Loaded once, so that both day fields come from the same value even if g_day changes meanwhile.
  // The time of day is fixed, which lets the test check the start of each line.
  uint16_t day = static_cast<uint16_t>(g_day.load());
  *out = LocalDateTime{2024, 3, static_cast<uint16_t>(day % 7), day, 12, 34, 56, 789};
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveInsideALine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  g_day = 5;
  Logger logger(&RotatingClock, false);
  ASSERT_EQ(logger.Open(prefix_), 0);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Failures are
    // counted and checked after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Length and letter follow from t and i alone, so the reader can rebuild the text. For
        // t=2, i=30 it is (3930 + 34) % 3000 = 964 times the letter c; for t=0, i=0 it is empty.
        std::string fill(static_cast<size_t>((i * 131 + t * 17) % 3000), static_cast<char>('a' + t));
        if (logger.Print(kLevelInfo, "w%d n%d %s", t, i, fill.c_str()) != 1) ++failures;
        // Thread 0 moves the day back and forth while the others write.
        if (t == 0 && i % 2 == 0) g_day = g_day.load() == 5 ? 6 : 5;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  int lines = 0;
  for (const char* date : {"20240305", "20240306"}) {
    std::string content = ReadAll(FileOf(date));
    EXPECT_FALSE(content.empty()) << date;
    size_t pos = 0;
    while (pos < content.size()) {
      // Each line must end in \r\n, the last one too; the fill holds only letters, so the pair
      // cannot occur inside a message.
      size_t end = content.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos) << "torn line in " << date;
      std::string line = content.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) continue;  // a reopening of the file
      const std::string time = "12:34:56.789 T";
      ASSERT_EQ(line.compare(0, time.size(), time), 0) << line.substr(0, 60);
      size_t tab = line.find('\t', time.size());
      ASSERT_NE(tab, std::string::npos);
      ASSERT_GE(tab - time.size(), 6u) << "thread id shorter than six digits";
      // The first character that is no upper-case hex digit must be the tab itself, so nothing
      // foreign stands in the thread id.
      ASSERT_EQ(line.find_first_not_of("0123456789ABCDEF", time.size()), tab);
      // Includes the w that opens the message, so sscanf starts right at the thread number.
      const std::string tag = "\t[Info ] \tw";
      ASSERT_EQ(line.compare(tab, tag.size(), tag), 0) << line.substr(0, 60);
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str() + tab + tag.size(), "%d n%d", &t, &i), 2);
      // The numbers come from file text, so they are checked before they index seen.
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      ASSERT_GE(i, 0);
      ASSERT_LT(i, kLines);
      std::string fill(static_cast<size_t>((i * 131 + t * 17) % 3000), static_cast<char>('a' + t));
      std::string message = "w" + std::to_string(t) + " n" + std::to_string(i) + " " + fill;
      // The minus 1 steps back to the w that the tag string took in, so the whole message is
      // compared, fill included.
      ASSERT_EQ(line.substr(tab + tag.size() - 1), message) << "mixed line";
      ASSERT_FALSE(seen[t][i]) << "line written twice";
      seen[t][i] = true;
      ++lines;
    }
  }
  // With duplicates already ruled out, this count means that each thread's 300 lines arrived
  // exactly once.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace tarnwick::log

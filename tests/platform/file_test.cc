#include "platform/file.h"

#include <gtest/gtest.h>

#include "platform/thread.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" as two characters on Windows, which the search for line ends relies on.
// A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory for each test, removed afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps test processes running side by side apart, the counter the tests within
    // one process.
    dir_ = fs::temp_directory_path() /
           ("tw_file_" + std::to_string(tarnwick::platform::CurrentProcessId()) + "_" +
            std::to_string(counter++));
    // Process ids are reused, so a directory left by an earlier run may still be there.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With the error_code overload a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// ---- FullPathName ----

struct FullPathCase {
  const char* name;
  const char* input;     // relative to the current directory <root>/sub, '/' separated
  bool native;           // the input uses the platform's separator instead of '/'
  bool from_root;        // the expected path starts at <root>, else at <root>/sub
  const char* tail;      // components below that, separated by '/'
  bool ends_with_separator;
};

std::ostream& operator<<(std::ostream& os, const FullPathCase& c) { return os << c.name; }

// No directory "a" or "b" exists during these tests, so the folding must work on the text alone.
// In EndsWithDotDot, "a/.." below <root>/sub folds to <root>/sub itself: the expected path starts
// at the root, has the tail "sub" and no separator at its end.
const FullPathCase kFullPathCases[] = {
    {"FileName", "x.log", false, false, "x.log", false},
    {"DotDotFolded", "a/b/../c.log", false, false, "a/c.log", false},
    {"DotsFolded", "./a/./c.log", false, false, "a/c.log", false},
    {"DoubleSeparator", "a//c.log", false, false, "a/c.log", false},
    {"ParentDirectory", "../y.log", false, true, "y.log", false},
    {"TrailingSeparator", "a/", false, false, "a", true},
    {"EndsWithDotDot", "a/..", false, true, "sub", false},
    {"EndsWithDot", "a/.", false, false, "a", false},
    {"NativeSeparators", "a/b/../c.log", true, false, "a/c.log", false},
};

class FullPathNameTest : public TempDirTest, public testing::WithParamInterface<FullPathCase> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The temporary directory may lie behind a symbolic link, while the current directory is
    // reported resolved; the canonical form makes the two comparable.
    root_ = fs::canonical(dir_).string();
    fs::create_directories(dir_ / "sub");
    saved_ = fs::current_path();
    fs::current_path(dir_ / "sub");
  }
  void TearDown() override {
    // The current directory belongs to the whole process. It is restored before the base class
    // deletes the tree, because Windows does not remove a directory that is in use as the current
    // one.
    fs::current_path(saved_);
    TempDirTest::TearDown();
  }

  // `tail` with '/' read as the platform's separator, below `anchor`.
  static std::string Native(const std::string& path) {
    std::string native;
    for (char c : path) native += c == '/' ? kPathSeparator : c;
    return native;
  }

  std::string root_;
  fs::path saved_;
};

TEST_P(FullPathNameTest, FoldsRelativePaths) {
  const FullPathCase& c = GetParam();
  std::string input = c.native ? Native(c.input) : std::string(c.input);
  std::string expected = (c.from_root ? root_ : root_ + kPathSeparator + "sub") + kPathSeparator +
                         Native(c.tail) + (c.ends_with_separator ? "/" : "");
  // Converts the '/' just appended for a trailing separator; the rest is in native form already.
  expected = Native(expected);

  size_t file_part = 0;
  EXPECT_EQ(FullPathName(input, 260, &file_part), expected);
  // A path that ends with a separator names no file, so there is no position to report. Otherwise
  // it is the index just after the last separator.
  if (c.ends_with_separator) {
    EXPECT_EQ(file_part, std::string::npos);
  } else {
    EXPECT_EQ(file_part, expected.rfind(kPathSeparator) + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FullPathNameTest, testing::ValuesIn(kFullPathCases),
                         [](const testing::TestParamInfo<FullPathCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TempDirTest, FullPathNameOfAnAbsolutePath) {
  std::string root = fs::canonical(dir_).string();
  size_t file_part = 0;
  std::string full = FullPathName(root + "/q/../r.log", 260, &file_part);
  EXPECT_EQ(full, root + kPathSeparator + "r.log");
  // `root` has no trailing separator, so the separator sits at index root.size() and the name
  // starts one further on.
  EXPECT_EQ(file_part, root.size() + 1);
}

TEST_F(TempDirTest, FullPathNameMustFitTheBuffer) {
  std::string root = fs::canonical(dir_).string();
  std::string expected = root + kPathSeparator + "file.log";
  size_t file_part = 0;
  // The buffer size includes the terminating zero: length + 1 just fits, the length alone does
  // not. A path that does not fit gives an empty string and no file part.
  EXPECT_EQ(FullPathName(root + "/file.log", expected.size() + 1, &file_part), expected);
  EXPECT_EQ(FullPathName(root + "/file.log", expected.size(), &file_part), "");
  EXPECT_EQ(file_part, std::string::npos);
}

// ---- CreateDirectoryAt ----

TEST_F(TempDirTest, CreateDirectoryThenAlreadyExists) {
  EXPECT_EQ(CreateDirectoryAt(Path("d")), kErrorSuccess);
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
  EXPECT_EQ(CreateDirectoryAt(Path("d")), kErrorAlreadyExists);
}

TEST_F(TempDirTest, CreateDirectoryWithoutParentFails) {
  // Only the last component is ever created, so the missing parent must still be missing
  // afterwards.
  EXPECT_EQ(CreateDirectoryAt(Path("missing") + kPathSeparator + "d"), kErrorPathNotFound);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(TempDirTest, CreateDirectoryUnderARegularFileFails) {
  std::ofstream(Path("plain")) << "x";
  EXPECT_EQ(CreateDirectoryAt(Path("plain") + kPathSeparator + "d"), kErrorPathNotFound);
  // A regular file of that name "exists" too.
  EXPECT_EQ(CreateDirectoryAt(Path("plain")), kErrorAlreadyExists);
}

// The texts that go with the errors above, as log lines print them.
TEST(SystemErrorMessageTest, TextWithoutLineEnd) {
  for (SystemError error : {kErrorFileNotFound, kErrorPathNotFound, kErrorAccessDenied,
                            kErrorAlreadyExists, kErrorDiskFull}) {
    std::string text = SystemErrorMessage(error);
    // Has to be an ASSERT: back() on an empty string is undefined.
    ASSERT_FALSE(text.empty()) << error;
    EXPECT_NE(text.back(), '\n') << error;
    EXPECT_NE(text.back(), '\r') << error;
  }
  EXPECT_NE(SystemErrorMessage(kErrorPathNotFound), SystemErrorMessage(kErrorAccessDenied));
}

TEST(StatusFromSystemErrorTest, HresultOfTheLowBits) {
  EXPECT_EQ(static_cast<uint32_t>(StatusFromSystemError(kErrorPathNotFound)), 0x80070003u);
  // Only the low 16 bits are kept, below 0x8007: 0x12345 loses its leading 1 and gives 0x80072345.
  EXPECT_EQ(static_cast<uint32_t>(StatusFromSystemError(0x12345)), 0x80072345u);
}

// ---- AppendFile ----

TEST_F(TempDirTest, AppendFileCreatesThenAppends) {
  std::string path = Path("a.log");
  // Starts with the opposite of the expected value, so the check passes only if Open really writes
  // it.
  bool had_data = true;
  {
    // This file is closed by its destructor at the end of the scope, the next one by an explicit
    // Close.
    AppendFile f;
    ASSERT_EQ(f.Open(path, &had_data), kErrorSuccess);
    EXPECT_FALSE(had_data);
    EXPECT_TRUE(f.is_open());
    EXPECT_TRUE(f.Write("abc", 3));
    EXPECT_TRUE(f.Flush());
  }
  {
    AppendFile f;
    ASSERT_EQ(f.Open(path, &had_data), kErrorSuccess);
    EXPECT_TRUE(had_data);
    EXPECT_TRUE(f.Write("def", 3));
    f.Close();
    EXPECT_FALSE(f.is_open());
    // A write after Close reports failure, and the final content shows that "ghi" did not land
    // anywhere.
    EXPECT_FALSE(f.Write("ghi", 3));
  }
  EXPECT_EQ(ReadAll(path), "abcdef");
}

TEST_F(TempDirTest, AppendFileOnAnEmptyFileHadNoData) {
  std::ofstream(Path("empty.log")).close();
  AppendFile f;
  bool had_data = true;
  ASSERT_EQ(f.Open(Path("empty.log"), &had_data), kErrorSuccess);
  EXPECT_FALSE(had_data);
}

TEST_F(TempDirTest, AppendFileInAMissingDirectory) {
  AppendFile f;
  bool had_data = true;
  EXPECT_EQ(f.Open(Path("missing") + kPathSeparator + "a.log", &had_data), kErrorPathNotFound);
  EXPECT_FALSE(f.is_open());
  EXPECT_FALSE(had_data);
  EXPECT_FALSE(f.Write("x", 1));
}

TEST_F(TempDirTest, AppendFileOnADirectoryIsDenied) {
  fs::create_directories(dir_ / "d");
  AppendFile f;
  // The second argument may be null when the caller does not need to know whether the file had
  // data.
  EXPECT_EQ(f.Open(Path("d"), nullptr), kErrorAccessDenied);
  EXPECT_FALSE(f.is_open());
}

TEST_F(TempDirTest, AppendFileIsSharedForReadingWritingAndDeleting) {
  std::string path = Path("shared.log");
  AppendFile first;
  ASSERT_EQ(first.Open(path, nullptr), kErrorSuccess);
  ASSERT_TRUE(first.Write("one ", 4));
  AppendFile second;
  bool had_data = false;
  ASSERT_EQ(second.Open(path, &had_data), kErrorSuccess);
  // The first handle is still open and was not flushed, yet its 4 bytes already count as data for
  // the second.
  EXPECT_TRUE(had_data);
  ASSERT_TRUE(second.Write("two", 3));
  EXPECT_EQ(ReadAll(path), "one two");
  second.Close();
  std::error_code ec;
  // `first` still has the file open here; on Windows the removal works only if the handle was
  // opened with delete sharing.
  EXPECT_TRUE(fs::remove(path, ec)) << ec.message();
}

TEST_F(TempDirTest, AppendFileMovesItsHandle) {
  std::string path = Path("moved.log");
  AppendFile a;
  ASSERT_EQ(a.Open(path, nullptr), kErrorSuccess);
  AppendFile b(std::move(a));
  // The moved-from object must report itself closed, so that only one object owns the handle and
  // closes it.
  EXPECT_FALSE(a.is_open());
  ASSERT_TRUE(b.is_open());
  AppendFile c;
  c = std::move(b);
  EXPECT_FALSE(b.is_open());
  EXPECT_TRUE(c.Write("moved", 5));
  c.Close();
  EXPECT_EQ(ReadAll(path), "moved");
}

// Line `i` of thread `t`: lines of different lengths, many longer than the
// 4 KiB a pipe would write atomically. Appended piece by piece: g++ 12 at -O3
// warns falsely (stringop-overflow) on a literal + a temporary string.
std::string Line(int t, int i) {
  std::string line = "t";
  line += std::to_string(t);
  line += " n";
  line += std::to_string(i);
  line += ' ';
  line.append(static_cast<size_t>((i * 37 + t * 11) % 5000), static_cast<char>('a' + t));
  line += "\r\n";
  return line;
}

TEST_F(TempDirTest, ConcurrentWritersLandWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::string path = Path("concurrent.log");
  AppendFile f;
  ASSERT_EQ(f.Open(path, nullptr), kErrorSuccess);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The threads share one
    // AppendFile, and each line is a single Write.
    threads.emplace_back([&f, &failures, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = Line(t, i);
        if (!f.Write(line.data(), line.size())) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  f.Close();
  EXPECT_EQ(failures, 0);

  std::string content = ReadAll(path);
  // The number expected in each thread's next line. Lines of different threads may interleave
  // freely, but those of one thread must keep their order.
  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  int lines = 0;
  while (pos < content.size()) {
    size_t end = content.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "torn last line";
    std::string line = content.substr(pos, end - pos);
    pos = end + 2;
    ++lines;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d", &t, &i), 2) << line.substr(0, 40);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(i, next[t]) << "thread " << t << " lost or reordered a line";
    ++next[t];
    // Rebuilds the line from its two numbers and compares all of it but the "\r\n", which was cut
    // off above.
    ASSERT_EQ(line, Line(t, i).substr(0, Line(t, i).size() - 2))
        << "a line of thread " << t << " is mixed with another";
  }
  // 8 * 400 = 3200. The order check alone would miss lines lost at the end of a thread's run.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace tarnwick::platform

// Where the configuration file and the log files lie, from the executable's
// path.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "entry/config_file.h"
#include "entry/log_prefix.h"
#include "platform/path.h"
#include "platform/system_info.h"

namespace tarnwick::entry {
namespace {

// The separator is part of the case, so Windows and Linux paths are both checked on either
// platform.
struct PathCase {
  const char* name;
  const char* executable;
  char separator;
  const char* config_path;
  const char* log_prefix;  // nullptr: no prefix, the log writer keeps its own
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.executable; }

class PathsTest : public testing::TestWithParam<PathCase> {};

// Both functions keep the path up to and including the last separator and add their own names to
// it. Without a separator the configuration file becomes a bare relative name, while the log
// prefix is absent altogether.
TEST_P(PathsTest, CutAtTheLastSeparator) {
  const PathCase& c = GetParam();
  EXPECT_EQ(ConfigurationPath(c.executable, c.separator), c.config_path);
  std::optional<std::string> prefix = LogPrefix(c.executable, c.separator);
  if (c.log_prefix == nullptr) {
    // The streamed value is evaluated only when the check fails, which is when the prefix exists
    // and may be dereferenced.
    EXPECT_FALSE(prefix.has_value()) << *prefix;
  } else {
    // An absent prefix compares unequal to a filled optional, so this fails cleanly without
    // dereferencing it.
    EXPECT_EQ(prefix, std::optional<std::string>(c.log_prefix));
  }
}

// Only the given separator cuts. In WindowsMixed the last backslash stands before "dir/host.exe",
// so that whole piece goes and "C:\\Netbar/sub\\" stays. On Linux a backslash is an ordinary
// character of a directory name. A path that ends in a separator loses nothing, as no file name
// follows it.
INSTANTIATE_TEST_SUITE_P(
    Executables, PathsTest,
    testing::Values(
        PathCase{"WindowsPath", "C:\\Netbar\\Client\\host.exe", '\\',
                 "C:\\Netbar\\Client\\Tarnwick.ini", "C:\\Netbar\\Client\\log\\TarnwickChannel\\C"},
        PathCase{"WindowsDriveRoot", "C:\\host.exe", '\\', "C:\\Tarnwick.ini",
                 "C:\\log\\TarnwickChannel\\C"},
        PathCase{"WindowsSlashesDoNotCount", "C:/Netbar/host.exe", '\\', "Tarnwick.ini", nullptr},
        PathCase{"WindowsMixed", "C:\\Netbar/sub\\dir/host.exe", '\\',
                 "C:\\Netbar/sub\\Tarnwick.ini", "C:\\Netbar/sub\\log\\TarnwickChannel\\C"},
        PathCase{"WindowsUncPath", "\\\\srv\\share\\host.exe", '\\', "\\\\srv\\share\\Tarnwick.ini",
                 "\\\\srv\\share\\log\\TarnwickChannel\\C"},
        PathCase{"LinuxPath", "/opt/netbar/host", '/', "/opt/netbar/Tarnwick.ini",
                 "/opt/netbar/log/TarnwickChannel/C"},
        PathCase{"LinuxRoot", "/host", '/', "/Tarnwick.ini", "/log/TarnwickChannel/C"},
        PathCase{"LinuxBackslashIsAName", "/opt/a\\b/host", '/', "/opt/a\\b/Tarnwick.ini",
                 "/opt/a\\b/log/TarnwickChannel/C"},
        PathCase{"TrailingSeparator", "/opt/netbar/", '/', "/opt/netbar/Tarnwick.ini",
                 "/opt/netbar/log/TarnwickChannel/C"},
        PathCase{"NoSeparator", "host.exe", '\\', "Tarnwick.ini", nullptr},
        PathCase{"Empty", "", '/', "Tarnwick.ini", nullptr}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// With the platform's own separator, the files lie beside the running
// executable.
TEST(PathsTest, BesideThisExecutable) {
  std::string executable = platform::ExecutablePath();
  ASSERT_FALSE(executable.empty());
  // The standard library finds the directory here, which gives a second opinion on the cutting
  // done by the code under test.
  std::filesystem::path dir = std::filesystem::path(executable).parent_path();

  // Compared as paths, so the way a separator is written does not matter. The log prefix below is
  // compared as text and must use the platform's own separator.
  EXPECT_EQ(std::filesystem::path(ConfigurationPath(executable)), dir / "Tarnwick.ini");
  std::optional<std::string> prefix = LogPrefix(executable);
  ASSERT_TRUE(prefix.has_value());
  const std::string sep(1, platform::kPathSeparator);
  EXPECT_EQ(*prefix, dir.string() + sep + "log" + sep + "TarnwickChannel" + sep + "C");
}

}  // namespace
}  // namespace tarnwick::entry

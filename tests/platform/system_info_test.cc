#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

namespace tarnwick::platform {
namespace {

TEST(SystemInfoTest, ExecutablePathNamesThisTest) {
  std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.find("platform_system_test"), std::string::npos) << path;
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(SystemInfoTest, ExecutablePathIsCutToTheBuffer) {
  std::string full = ExecutablePath();
  ASSERT_GT(full.size(), 5u);
  EXPECT_EQ(ExecutablePath(6), full.substr(0, 5));
  EXPECT_EQ(ExecutablePath(full.size() + 1), full);
}

TEST(SystemInfoTest, ComputerNameIsTheShortUpperCaseForm) {
  std::string name = ComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  for (char c : name) {
    EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << name;
    EXPECT_NE(c, '.') << name;
    EXPECT_NE(c, '\0') << name;
  }
}

TEST(SystemInfoTest, TotalPhysicalMemoryIsPlausible) {
  std::optional<uint64_t> total = TotalPhysicalMemory();
  ASSERT_TRUE(total.has_value());
  EXPECT_GE(*total, uint64_t{256} << 20);
  EXPECT_LT(*total, uint64_t{1} << 50);
}

}  // namespace
}  // namespace tarnwick::platform

// A café of real PCs: each tarnwick-host reaches the data server across the
// bridge from its own namespace, and the other PCs reach it on its address:
// its HTTP server, its NBD exports and its UDP port.
#include "netns/host_cafe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;

constexpr size_t kBlock = 131072;

TEST_F(HostCafeTest, EveryPcListsTheServersDisksAndAnswersTheOthers) {
  const std::vector<ImageSpec> images = {{"alpha", 3 * kBlock + 100, 1, 21}, {"beta", 7000, 7, 22}};
  StartCafe(images, 3, {1, 7});
  ASSERT_FALSE(HasFatalFailure());

  for (size_t number = 1; number <= pc_count(); ++number) {
    SCOPED_TRACE("pc" + std::to_string(number));
    const std::string& address = PcAddress(number);
    const HostProcess& host = pc(number).process;
    // The disks came from the server, which listens only in its namespace.
    ASSERT_EQ(host.disks().size(), images.size());
    for (const DiskLine& disk : server_.disks()) {
      const HostDiskLine* listed = host.disk(disk.name);
      ASSERT_NE(listed, nullptr) << disk.name;
      EXPECT_EQ(listed->key_hex, disk.key_hex);
      EXPECT_EQ(listed->size, disk.size);
      EXPECT_EQ(listed->app, disk.app);
      EXPECT_EQ(listed->export_uri, host.NbdUri(disk.name));
    }
    EXPECT_EQ(host.NbdUri("alpha"), "nbd://" + address + ":10809/alpha");

    // The next PC (round the café) asks this one's HTTP server.
    const size_t asking = number % pc_count() + 1;
    std::string body;
    ASSERT_EQ(
        cafe().RunToEnd(pc(asking).host, "curl",
                        {"-sS", "--fail", "--max-time", "10", host.HttpUrl("/host/status")}, &body),
        0);
    const auto status = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(status.is_object()) << body;
    EXPECT_EQ(status.value("http", ""), address + ":8715");
    EXPECT_EQ(status["disks"].size(), images.size());

    // Every plug-in holds UDP 48715 in its own namespace.
    std::string sockets;
    ASSERT_EQ(cafe().RunToEnd(pc(number).host, "ss", {"-Hlun", "sport = :48715"}, &sockets), 0);
    EXPECT_THAT(sockets, HasSubstr("0.0.0.0:48715"));
  }
}

TEST_F(HostCafeTest, AClientInOnePcReadsAnotherPcsDiskWhole) {
  StartCafe({{"alpha", 5 * kBlock + 12345, 1, 31}}, 3);
  ASSERT_FALSE(HasFatalFailure());

  const std::string out = OutputPath("alpha.copy");
  std::string ignored;
  ASSERT_EQ(cafe().RunToEnd(pc(3).host, "nbdcopy", {pc(2).process.NbdUri("alpha"), out}, &ignored,
                            kToolTimeout),
            0);
  const std::string copy = ReadFileBytes(out);
  EXPECT_EQ(copy.size(), Image("alpha").size());
  EXPECT_EQ(FirstDifference(copy, Image("alpha")), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::test

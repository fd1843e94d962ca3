// Discovery in a café of real PCs: hosts started with --peers auto on their
// café interface list the PCs of their own group, never a PC of another
// group nor themselves, and drop a PC whose host has stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netns/host_cafe.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;

constexpr uint64_t kBlock = 131072;
// Short rounds keep the test quick: a silent PC leaves after about 1 s.
constexpr char kEveryMs[] = "200";
// Only catches a list that never becomes right.
constexpr std::chrono::seconds kSettleLimit(20);

class DiscoveryCafeTest : public HostCafeTest {
 protected:
  static std::vector<std::string> Auto(uint32_t group) {
    return {"--group",
            std::to_string(group),
            "--peers",
            "auto",
            "--peer-interface",
            NetnsCafe::kInterface,
            "--discovery-every-ms",
            kEveryMs};
  }

  json StatusOf(size_t number) {
    std::string body;
    const int status = cafe().RunToEnd(
        pc(number).host, "curl",
        {"-sS", "--fail", "--max-time", "10", pc(number).process.HttpUrl("/host/status")}, &body);
    if (status != 0) return json();
    return json::parse(body, nullptr, false);
  }

  // PC `number`'s peers as its status shows them; empty when it shows none.
  std::set<std::string> PeersOf(size_t number) {
    const json status = StatusOf(number);
    std::set<std::string> peers;
    if (!status.is_object() || !status.contains("peers")) return peers;
    for (const json& peer : status["peers"]) peers.insert(peer.get<std::string>());
    return peers;
  }

  std::set<std::string> Addresses(const std::vector<size_t>& numbers) {
    std::set<std::string> addresses;
    for (size_t number : numbers) addresses.insert(PcAddress(number));
    return addresses;
  }

  // Waits, a bounded time, until PC `number` lists exactly `expected`.
  bool Lists(size_t number, const std::set<std::string>& expected) {
    return Eventually([&] { return PeersOf(number) == expected; }, kSettleLimit);
  }
};

TEST_F(DiscoveryCafeTest, HostsListThePcsOfTheirGroupAndDropOneThatStops) {
  constexpr uint32_t kGroup = 4100000007;  // above 2^31: the value is unsigned
  MakeCafe(5);
  ASSERT_FALSE(HasFatalFailure());
  StartServer({{"alpha", kBlock, 1, 61}});
  ASSERT_FALSE(HasFatalFailure());
  for (size_t number = 1; number <= 5 && !HasFatalFailure(); ++number) PreparePc(number);
  for (size_t number = 1; number <= 3 && !HasFatalFailure(); ++number) {
    StartHost(number, {1}, Auto(kGroup));
  }
  StartHost(4, {1}, Auto(kGroup + 1));
  StartHost(5, {1});  // as without discovery: group 0, no list
  ASSERT_FALSE(HasFatalFailure());

  // Each lists the other two of its group: not PC4 of another group, not
  // PC5 without one, and not itself, although its own plug-in answers too.
  EXPECT_TRUE(Lists(1, Addresses({2, 3}))) << PcStderr(1);
  EXPECT_TRUE(Lists(2, Addresses({1, 3}))) << PcStderr(2);
  EXPECT_TRUE(Lists(3, Addresses({1, 2}))) << PcStderr(3);
  const json status = StatusOf(1);
  EXPECT_EQ(status.value("group", int64_t{-1}), int64_t{kGroup});
  ASSERT_TRUE(status.contains("disks")) << status.dump();  // the other members stay
  // PC4 has heard only its own plug-in for several rounds by now.
  EXPECT_EQ(PeersOf(4), std::set<std::string>());
  const json plain = StatusOf(5);
  EXPECT_EQ(plain.value("group", int64_t{-1}), 0);
  EXPECT_EQ(plain["peers"], json::array());

  int exit_status = -1;
  std::string rest;
  ASSERT_TRUE(pc(3).process.Terminate(std::chrono::seconds(30), &exit_status, &rest));
  EXPECT_EQ(exit_status, 0);
  EXPECT_TRUE(Lists(1, Addresses({2}))) << PcStderr(1);
  EXPECT_TRUE(Lists(2, Addresses({1}))) << PcStderr(2);

  const std::string log = PcStderr(1);
  EXPECT_NE(
      log.find("peer " + PcAddress(2) + " joined (group " + std::to_string(kGroup) + " on eth0)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("peer " + PcAddress(3) + " left"), std::string::npos) << log;
  EXPECT_EQ(log.find("peer " + PcAddress(1)), std::string::npos) << log;
  EXPECT_EQ(log.find("peer " + PcAddress(4)), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnwick::test

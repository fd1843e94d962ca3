// Who may push to the host: the sender rule over a listing of interfaces,
// which requests count as pushes, and the gate's log of refused senders
// (once a minute per address) with its interface listing kept for a while.
#include "host/program/push_sender_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::test {
namespace {

using boost::asio::ip::make_address;
using host::PushSenderAllowed;
using platform::InterfaceAddressV4;
namespace http = boost::beast::http;

// This PC: loopback, 192.168.1.20/24 and 10.8.0.5/16.
const std::vector<InterfaceAddressV4> kInterfaces = {
    {0x7F000001u, 0xFF000000u, true},
    {0xC0A80114u, 0xFFFFFF00u, false},
    {0x0A080005u, 0xFFFF0000u, false},
};

struct SenderCase {
  const char* sender;
  bool allowed;
};

class PushSenderRuleTest : public testing::TestWithParam<SenderCase> {};

TEST_P(PushSenderRuleTest, LoopbackAndThisPcsNetworksOnly) {
  EXPECT_EQ(PushSenderAllowed(make_address(GetParam().sender), kInterfaces), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, PushSenderRuleTest,
    testing::Values(SenderCase{"127.0.0.1", true}, SenderCase{"127.45.6.7", true},
                    SenderCase{"::1", true}, SenderCase{"192.168.1.33", true},
                    SenderCase{"192.168.1.20", true},  // this PC itself
                    SenderCase{"192.168.1.255", true}, SenderCase{"10.8.250.1", true},
                    SenderCase{"::ffff:192.168.1.33", true}, SenderCase{"::ffff:127.0.0.1", true},
                    SenderCase{"192.168.2.33", false}, SenderCase{"10.9.0.1", false},
                    SenderCase{"198.51.100.7", false}, SenderCase{"0.0.0.0", false},
                    SenderCase{"::ffff:192.168.2.33", false}, SenderCase{"fe80::1", false},
                    SenderCase{"2001:db8::1", false}, SenderCase{"::", false}),
    [](const testing::TestParamInfo<SenderCase>& info) {
      return "case" + std::to_string(info.index);
    });

TEST(PushSenderRule, LoopbackInterfacesOpenNoNetworkBeyondLoopback) {
  // A loopback interface with a wide mask must not let the world in.
  const std::vector<InterfaceAddressV4> only_loopback = {{0x7F000001u, 0x00000000u, true}};
  EXPECT_FALSE(PushSenderAllowed(make_address("192.168.1.33"), only_loopback));
  EXPECT_TRUE(PushSenderAllowed(make_address("127.0.0.1"), only_loopback));
  EXPECT_FALSE(PushSenderAllowed(make_address("192.168.1.33"), {}));
}

TEST(PushRequest, EveryPostToThePeerHandlerAndNothingElse) {
  struct Case {
    http::verb verb;
    const char* target;
    bool push;
  };
  const std::vector<Case> cases = {
      {http::verb::post, "/VorEzoRoduvad/post_file_data", true},
      {http::verb::post, "/VorEzoRoduvad/POST_FILE_DATA", true},
      {http::verb::post, "/VorEzoRoduvad/post_file_data?x=1", true},
      {http::verb::post, "/VorEzoRoduvad/anything", true},
      {http::verb::post, "/VorEzoRoduvad?post_file_data", true},
      {http::verb::post, "/VorEzoRoduvad", true},
      {http::verb::get, "/VorEzoRoduvad/get_netbar_addr", false},
      {http::verb::get, "/VorEzoRoduvad/post_file_data", false},
      {http::verb::put, "/VorEzoRoduvad/post_file_data", false},
      {http::verb::post, "/vorezoroduvad/post_file_data", false},  // no such handler
      {http::verb::post, "/VorEzoRoduvadX/post_file_data", false},
      {http::verb::post, "/host/pull", false},
      {http::verb::post, "VorEzoRoduvad/post_file_data", false},
      {http::verb::post, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::IsPushRequest(c.verb, c.target), c.push) << c.target;
  }
}

class PushSenderGateTest : public testing::Test {
 protected:
  host::PushSenderGate gate_{[this](std::vector<InterfaceAddressV4>* out) {
                               ++listings_;
                               if (!list_ok_) return false;
                               *out = interfaces_;
                               return true;
                             },
                             [this] { return now_; },
                             [this](const char* line) { lines_.push_back(line); }};

  bool Push(const char* sender) {
    return gate_.Admits(make_address(sender), http::verb::post, "/VorEzoRoduvad/post_file_data");
  }

  std::vector<InterfaceAddressV4> interfaces_ = kInterfaces;
  bool list_ok_ = true;
  int listings_ = 0;
  uint64_t now_ = 1000;
  std::vector<std::string> lines_;
};

TEST_F(PushSenderGateTest, ARefusedSenderIsLoggedOnceAMinute) {
  EXPECT_FALSE(Push("198.51.100.7"));
  EXPECT_FALSE(Push("198.51.100.7"));
  now_ += host::kRefusalLogIntervalMs - 1;
  EXPECT_FALSE(Push("198.51.100.7"));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "tarnwick-host: refused a push from 198.51.100.7: outside this PC's networks\n");
  // Another address has its own minute.
  EXPECT_FALSE(Push("198.51.100.8"));
  EXPECT_EQ(lines_.size(), 2u);
  now_ += 1;
  EXPECT_FALSE(Push("198.51.100.7"));
  EXPECT_EQ(lines_.size(), 3u);
  // Admitted senders and other requests leave no line.
  EXPECT_TRUE(Push("192.168.1.33"));
  EXPECT_TRUE(gate_.Admits(make_address("198.51.100.7"), http::verb::get,
                           "/VorEzoRoduvad/get_netbar_addr"));
  EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(PushSenderGateTest, TheListingIsKeptForAWhileAndFollowsTheInterfaces) {
  EXPECT_TRUE(Push("192.168.1.33"));
  EXPECT_TRUE(Push("10.8.0.9"));
  EXPECT_EQ(listings_, 1);
  // The PC moves to another network; after the refresh the old one is out.
  interfaces_ = {{0xAC100005u, 0xFFFFF000u, false}};  // 172.16.0.5/20
  now_ += host::kPushGateRefreshMs - 1;
  EXPECT_TRUE(Push("192.168.1.33"));
  now_ += 1;
  EXPECT_FALSE(Push("192.168.1.33"));
  EXPECT_TRUE(Push("172.16.15.1"));
  EXPECT_EQ(listings_, 2);
}

TEST_F(PushSenderGateTest, WithoutAnyListingOnlyLoopbackIsAdmitted) {
  list_ok_ = false;
  EXPECT_TRUE(Push("127.0.0.1"));
  EXPECT_FALSE(Push("192.168.1.33"));
  // A failed listing is tried again at once, and a later failure keeps the
  // last good one.
  list_ok_ = true;
  EXPECT_TRUE(Push("192.168.1.33"));
  list_ok_ = false;
  now_ += host::kPushGateRefreshMs;
  EXPECT_TRUE(Push("192.168.1.33"));
}

TEST_F(PushSenderGateTest, ManyRefusedAddressesInOneMinuteLogBoundedly) {
  for (uint32_t i = 0; i < host::kMaxLoggedSenders + 100; ++i) {
    EXPECT_FALSE(gate_.Admits(boost::asio::ip::address_v4(0xC6336400u + i), http::verb::post,
                              "/VorEzoRoduvad/post_file_data"));
  }
  EXPECT_EQ(lines_.size(), host::kMaxLoggedSenders);
  // A minute on, room comes back.
  now_ += host::kRefusalLogIntervalMs;
  EXPECT_FALSE(Push("203.0.113.1"));
  EXPECT_EQ(lines_.size(), host::kMaxLoggedSenders + 1);
}

}  // namespace
}  // namespace tarnwick::test

// Discovery of peers as tarnwick-host does it, in process: which answers
// count, the rounds a peer stays for, and the discovery itself on loopback
// against stand-in plug-ins that answer from addresses 127.0.0.N.
#include "host/program/peer_discovery.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/program/discovery_message.h"
#include "host/program/peer_list.h"
#include "host/program/peer_roster.h"
#include "support/eventually.h"

namespace tarnwick::host {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;

constexpr uint32_t kOwn = 0x0A000105;  // 10.0.1.5

TEST(DiscoveryMessageTest, CarriesTheGroupLittleEndianAfterTwentyZeroBytes) {
  EXPECT_EQ(DiscoveryMessage(0x12345678),
            std::string("disc") + std::string(20, '\0') + "\x78\x56\x34\x12");
  EXPECT_EQ(GroupHostRecord(0x12345678), std::string(20, '\0') + "\x78\x56\x34\x12");
}

struct AnswerCase {
  const char* what;
  std::string bytes;
  uint32_t sender;
  uint16_t port;
  bool counts;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.what; }

class PeerAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PeerAnswerTest, CountsOnlyAPeersAnswer) {
  DiscoveryScope scope;
  scope.subnet = kOwn & 0xFFFFFF00u;
  scope.own = {0x7F000001, kOwn, 0x0A0001FF, 0xC0A80007};
  scope.peer_port = 48715;
  const AnswerCase& c = GetParam();
  EXPECT_EQ(IsPeerAnswer(c.bytes, c.sender, c.port, scope), c.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PeerAnswerTest,
    ::testing::Values(AnswerCase{"peer", "disc", 0x0A000107, 48715, true},
                      AnswerCase{"first_of_the_network", "disc", 0x0A000101, 48715, true},
                      AnswerCase{"own_plugin", "disc", kOwn, 48715, false},
                      AnswerCase{"own_other_interface", "disc", 0xC0A80007, 48715, false},
                      AnswerCase{"broadcast_address", "disc", 0x0A0001FF, 48715, false},
                      AnswerCase{"network_address", "disc", 0x0A000100, 48715, false},
                      AnswerCase{"other_24", "disc", 0x0A000207, 48715, false},
                      AnswerCase{"other_port", "disc", 0x0A000107, 48716, false},
                      AnswerCase{"pull_answer", "RePu", 0x0A000107, 48715, false},
                      AnswerCase{"longer", std::string("disc\0", 5), 0x0A000107, 48715, false},
                      AnswerCase{"whole_message", DiscoveryMessage(0), 0x0A000107, 48715, false},
                      AnswerCase{"empty", "", 0x0A000107, 48715, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(PeerRosterTest, APeerStaysThroughMissedRoundsAndLeavesAfterThem) {
  PeerRoster roster(3);
  std::vector<uint32_t> left;
  roster.BeginRound(&left);
  EXPECT_TRUE(roster.Heard(7));
  EXPECT_FALSE(roster.Heard(7));  // twice in a round: joined once
  EXPECT_TRUE(roster.Heard(3));
  EXPECT_EQ(roster.Peers(), (std::vector<uint32_t>{3, 7}));
  for (int round = 0; round < 3; ++round) {
    roster.BeginRound(&left);
    roster.Heard(3);
    EXPECT_TRUE(left.empty()) << "round " << round;
  }
  roster.BeginRound(&left);  // 7 was silent for three whole rounds
  EXPECT_EQ(left, (std::vector<uint32_t>{7}));
  EXPECT_EQ(roster.Peers(), (std::vector<uint32_t>{3}));
  EXPECT_TRUE(roster.Heard(7));  // it comes back as a newcomer
  left.clear();
  roster.Clear(&left);
  EXPECT_EQ(left, (std::vector<uint32_t>{3, 7}));
  EXPECT_TRUE(roster.Peers().empty());
}

TEST(PeerRosterTest, HoldsNoMorePeersThanARingCanName) {
  PeerRoster roster(3);
  std::vector<uint32_t> left;
  roster.BeginRound(&left);
  for (uint32_t peer = 0; peer < PeerRoster::kMaxPeers; ++peer) ASSERT_TRUE(roster.Heard(peer));
  EXPECT_FALSE(roster.Heard(1000));
  EXPECT_EQ(roster.Peers().size(), PeerRoster::kMaxPeers);
}

// Plug-ins on loopback: one socket on the wildcard address receives the
// broadcasts, and each answering peer 127.0.0.N has a socket of its own on
// the same port, so its answer leaves from 127.0.0.N. What answers can be
// changed while it runs.
class StandInPlugins {
 public:
  StandInPlugins() : listener_(io_) {
    listener_.open(udp::v4());
    listener_.set_option(boost::asio::socket_base::reuse_address(true));
    listener_.bind(udp::endpoint(udp::v4(), 0));
    port_ = listener_.local_endpoint().port();
    listener_.non_blocking(true);
  }
  ~StandInPlugins() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }

  // A peer at `network` + `last` that answers from the plug-ins' port, or
  // from a port of the system's choice.
  void AddPeer(uint8_t last, bool plugins_port = true, uint32_t network = 0x7F000000) {
    auto socket = std::make_unique<udp::socket>(io_);
    socket->open(udp::v4());
    socket->set_option(boost::asio::socket_base::reuse_address(true));
    socket->bind(
        udp::endpoint(boost::asio::ip::address_v4(network | last), plugins_port ? port_ : 0));
    std::lock_guard<std::mutex> lock(mutex_);
    peers_[last] = std::move(socket);
  }
  void RemovePeer(uint8_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.erase(last);
  }
  // The listener answers too, as this PC's own plug-in does.
  void AnswerFromListener(bool on) { own_ = on; }

  void Run() {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::array<char, 64> bytes{};
        udp::endpoint sender;
        boost::system::error_code error;
        const size_t length = listener_.receive_from(boost::asio::buffer(bytes), sender, 0, error);
        if (error) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.emplace_back(bytes.data(), length);
          for (auto& [last, socket] : peers_)
            socket->send_to(boost::asio::buffer("disc", 4), sender, 0, error);
        }
        if (own_) listener_.send_to(boost::asio::buffer("disc", 4), sender, 0, error);
      }
    });
  }

  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  boost::asio::io_context io_;
  udp::socket listener_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::map<uint8_t, std::unique_ptr<udp::socket>> peers_;  // guarded by mutex_
  std::vector<std::string> messages_;                      // guarded by mutex_
  std::atomic<bool> own_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PeerDiscoveryTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kGroup = 0xA1B2C3D4;

  void SetUp() override {
#if defined(_WIN32)
    // Wine sends from 127.0.0.1 whichever loopback address a socket is
    // bound to, so the stand-ins cannot answer as peers of their own.
    GTEST_SKIP() << "stand-in peers need loopback addresses of their own";
#endif
  }

  PeerDiscovery::Settings Settings() {
    PeerDiscovery::Settings settings;
    settings.interface = "lo";
    settings.group = kGroup;
    settings.peer_port = plugins_.port();
    settings.every = 100ms;
    settings.missed_rounds = 2;
    // This PC: loopback 127.0.0.1/8, and 127.0.0.3 on another interface.
    settings.lister = [](std::vector<platform::NamedInterfaceAddressV4>* out) {
      *out = {{"lo", 0x7F000001, 0xFF000000, 0x7FFFFFFF, true},
              {"eth9", 0x7F000003, 0xFFFFFF00, 0x7F0000FF, false}};
      return true;
    };
    settings.sink = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
    return settings;
  }

  std::vector<uint32_t> Peers() { return *list_.Snapshot(); }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& logged : lines_) {
      if (logged == line) return true;
    }
    return false;
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  StandInPlugins plugins_;
  PeerList list_;
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

TEST_F(PeerDiscoveryTest, ListsThePeersThatAnswerAndDropsOneThatFallsSilent) {
  plugins_.AddPeer(2);
  plugins_.AddPeer(4);
  plugins_.AddPeer(3);                    // this PC's other address
  plugins_.AddPeer(9, true, 0x7F000100);  // 127.0.1.9: another /24
  plugins_.AddPeer(5, false);             // not from the plug-ins' port
  plugins_.AnswerFromListener(true);      // from 127.0.0.1, this PC's own
  plugins_.Run();
  PeerDiscovery discovery(Settings(), &list_);
  discovery.Start();

  const std::vector<uint32_t> both = {0x7F000002, 0x7F000004};
  ASSERT_TRUE(test::Eventually([&] { return Peers() == both; }))
      << plugins_.messages().size() << " messages came\n"
      << Lines();
  // Several rounds later nobody else has joined.
  const size_t seen = plugins_.messages().size();
  ASSERT_TRUE(test::Eventually([&] { return plugins_.messages().size() >= seen + 3; }));
  EXPECT_EQ(Peers(), both);
  EXPECT_TRUE(Logged("peer 127.0.0.2 joined (group 2712847316 on lo)")) << Lines();

  plugins_.RemovePeer(4);
  ASSERT_TRUE(test::Eventually([&] { return Peers() == std::vector<uint32_t>{0x7F000002}; }))
      << Lines();
  EXPECT_TRUE(Logged("peer 127.0.0.4 left (silent for 2 rounds)")) << Lines();
  discovery.Stop();

  const std::vector<std::string> messages = plugins_.messages();
  ASSERT_FALSE(messages.empty());
  for (const std::string& message : messages) EXPECT_EQ(message, DiscoveryMessage(kGroup));
}

TEST_F(PeerDiscoveryTest, WaitsForTheInterfaceAndSaysSoOnce) {
  std::atomic<bool> there{false};
  std::atomic<int> listed{0};
  PeerDiscovery::Settings settings = Settings();
  settings.lister = [&](std::vector<platform::NamedInterfaceAddressV4>* out) {
    ++listed;
    out->clear();
    if (there) out->push_back({"lo", 0x7F000001, 0xFF000000, 0x7FFFFFFF, true});
    return true;
  };
  plugins_.AddPeer(2);
  plugins_.Run();
  PeerDiscovery discovery(std::move(settings), &list_);
  discovery.Start();
  ASSERT_TRUE(test::Eventually([&] { return listed >= 4; }));
  EXPECT_TRUE(Peers().empty());
  EXPECT_TRUE(plugins_.messages().empty());
  there = true;
  ASSERT_TRUE(test::Eventually([&] { return Peers() == std::vector<uint32_t>{0x7F000002}; }))
      << Lines();
  discovery.Stop();
  const std::string lines = Lines();
  const std::string missing = "discovery on lo: no such interface with an IPv4 address\n";
  EXPECT_EQ(lines.find(missing), lines.rfind(missing)) << lines;
  EXPECT_NE(lines.find(missing), std::string::npos) << lines;
}

}  // namespace
}  // namespace tarnwick::host

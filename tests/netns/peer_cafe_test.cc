// Peer exchange in a café of real PCs: discovery answers, a PC that fills
// its cache from the pushes of the PCs that hold a disk (whole on one peer,
// or spread around the ring), and pull messages whose requester lies outside
// the café, which nobody may serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/program/pull_message.h"
#include "netns/host_cafe.h"
#include "support/hex_text.h"
#include "support/image_bytes.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr uint64_t kBlock = 131072;
constexpr char kPeerPort[] = "48715";
// Long enough for an answer on the bridge to come when it comes at all.
constexpr std::chrono::milliseconds kSilence(1500);
// A fill of a few dozen MiB over the bridge takes a second or two; this
// only catches a fill that never ends.
constexpr std::chrono::seconds kFillLimit(90);
// qemu-io's reads of a range: well below the size that bypasses the cache.
constexpr uint64_t kRangeRead = 1 << 20;

std::string Little32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

// A discovery message: "disc", 20 bytes not read, the group value.
std::string Disc(uint32_t group) { return "disc" + std::string(20, '\x5c') + Little32(group); }

std::string LastPart(const std::string& address) { return address.substr(address.rfind('.') + 1); }

uint32_t AddressNumber(const std::string& dotted) {
  uint32_t number = 0;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = dotted.find('.', start);
    number = number << 8 | static_cast<uint32_t>(std::stoul(dotted.substr(start, dot - start)));
    start = dot + 1;
  }
  return number;
}

class PeerCafeTest : public HostCafeTest {
 protected:
  json StatusOf(size_t number) {
    const std::string body = RunIn(pc(number).host, "curl",
                                   {"-sS", "--fail", "--max-time", "10",
                                    pc(number).process.HttpUrl("/host/status")});
    return json::parse(body, nullptr, false);
  }

  // The blocks member ("read", "pushed", "held") of `disk` on PC `number`;
  // -1 when there is none.
  int64_t Blocks(size_t number, const std::string& disk, const std::string& which) {
    const json status = StatusOf(number);
    if (!status.is_object()) return -1;
    for (const json& entry : status["disks"]) {
      if (entry.value("name", "") == disk && entry.contains("blocks")) {
        return entry["blocks"].value(which, int64_t{-1});
      }
    }
    return -1;
  }

  // The server's count of data requests so far.
  int64_t ServerDataRequests() {
    const json stats = json::parse(
        RunIn(server_host(), "curl", {"-sS", "--fail", "--max-time", "10", server_.Url("/api/stats")}),
        nullptr, false);
    if (!stats.is_object()) return -1;
    return stats["requests"].value("data", int64_t{-1});
  }

  // POST /host/pull on PC `number` for `disk`, the ring being the PCs
  // `ring` in order.
  json Pull(size_t number, const std::string& disk, const std::vector<size_t>& ring) {
    std::string peers;
    for (size_t peer : ring) peers += (peers.empty() ? "" : ",") + PcAddress(peer);
    const std::string body =
        RunIn(pc(number).host, "curl",
              {"-sS", "--fail", "--max-time", "60", "-X", "POST",
               pc(number).process.HttpUrl("/host/pull?disk=" + disk + "&peers=" + peers)});
    return json::parse(body, nullptr, false);
  }

  // Waits, a bounded time, until PC `number` counts `blocks` pushed blocks
  // of `disk`; the last count seen.
  int64_t WaitForPushed(size_t number, const std::string& disk, int64_t blocks) {
    const auto deadline = std::chrono::steady_clock::now() + kFillLimit;
    int64_t pushed = Blocks(number, disk, "pushed");
    while (pushed < blocks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      pushed = Blocks(number, disk, "pushed");
    }
    return pushed;
  }

  // PC `number` reads the whole disk through its own NBD export; the bytes.
  std::string ReadWhole(size_t number, const std::string& disk) {
    const std::string out = OutputPath("pc" + std::to_string(number) + "-" + disk + ".copy");
    RunIn(pc(number).host, "nbdcopy", {pc(number).process.NbdUri(disk), out});
    return ReadFileBytes(out);
  }

  // PC `number` reads `length` bytes at `offset` through its own export,
  // in reads of kRangeRead bytes.
  void ReadRange(size_t number, const std::string& disk, uint64_t offset, uint64_t length) {
    std::vector<std::string> args = {"-r", "-f", "raw"};
    for (uint64_t at = offset; at < offset + length; at += kRangeRead) {
      const uint64_t size = std::min(kRangeRead, offset + length - at);
      args.push_back("-c");
      args.push_back("read -q " + std::to_string(at) + " " + std::to_string(size));
    }
    args.push_back(pc(number).process.NbdUri(disk));
    RunIn(pc(number).host, "qemu-io", args);
  }

  // Sends `datagrams` from one socket in café host `from` to `address`'s
  // peer port and collects the replies, `count` at most, for up to
  // `limit`. The probe's lines: "from ADDR:PORT HEX".
  std::string Ask(size_t from, const std::string& address, size_t count,
                  const std::vector<std::string>& datagrams, std::chrono::milliseconds limit) {
    std::vector<std::string> args = {"ask", address, kPeerPort, std::to_string(count),
                                     std::to_string(limit.count())};
    for (const std::string& datagram : datagrams) args.push_back(Hex(datagram));
    std::string out;
    const int status = cafe().RunToEnd(from, TARNWICK_UDP_PROBE, args, &out, limit + kToolTimeout);
    // 0: all `count` came; 1: fewer did.
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << out;
    return out;
  }
};

// "from ADDR:48715 HEX" for each of `replies`.
std::string Replies(const std::string& address, const std::vector<std::string>& replies) {
  std::string lines;
  for (const std::string& reply : replies) lines += "from " + address + ":48715 " + Hex(reply) + "\n";
  return lines;
}

TEST_F(PeerCafeTest, DiscoveryIsAnsweredOnlyForThisPcsGroupValue) {
  StartCafe({{"alpha", kBlock, 1, 61}}, 2);
  ASSERT_FALSE(HasFatalFailure());
  const size_t asker = pc(2).host;
  const std::string& target = PcAddress(1);

  // No host record yet: the value is 0.
  EXPECT_EQ(Ask(asker, target, 1, {Disc(0)}, kToolTimeout), Replies(target, {"disc"}));

  constexpr uint32_t kGroup = 0x5A5A1234;
  const std::string record = std::string(20, '\x01') + Little32(kGroup);
  const std::string record_file = dir_.WriteFile("record", record);
  const std::string answer =
      RunIn(pc(1).host, "curl",
            {"-sS", "--fail", "--max-time", "10", "--data-binary",
             "@" + record_file, pc(1).process.HttpUrl("/host/record")});
  ASSERT_EQ(answer, "{\"status\":\"0x0\"}");

  // Of these only the last is answered: no reply but one comes, whatever
  // the order they are handled in.
  const std::string right = Disc(kGroup);
  const std::vector<std::string> asked = {Disc(0), Disc(kGroup + 1), right.substr(0, 27),
                                          right + std::string(1, '\0'), right};
  EXPECT_EQ(Ask(asker, target, 2, asked, kSilence), Replies(target, {"disc"}));
}

TEST_F(PeerCafeTest, APcFillsItsCacheFromAPeerThatReadTheDisk) {
  constexpr uint64_t kBlocks = 384;  // 48 MiB
  StartCafe({{"alpha", kBlocks * kBlock, 1, 71}}, 4);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ReadWhole(1, "alpha").size(), kBlocks * kBlock);
  ASSERT_EQ(Blocks(1, "alpha", "read"), static_cast<int64_t>(kBlocks));
  const int64_t before = ServerDataRequests();
  ASSERT_GE(before, static_cast<int64_t>(kBlocks));

  const json sent = Pull(2, "alpha", {1, 3, 4});
  EXPECT_EQ(sent.value("requester", ""), PcAddress(2));
  EXPECT_EQ(sent.value("messages", 0), 2);
  EXPECT_EQ(sent.value("offsets", 0), static_cast<int>(kBlocks));
  EXPECT_EQ(WaitForPushed(2, "alpha", kBlocks), static_cast<int64_t>(kBlocks));

  const std::string copy = ReadWhole(2, "alpha");
  EXPECT_EQ(copy.size(), Image("alpha").size());
  EXPECT_EQ(FirstDifference(copy, Image("alpha")), std::string::npos);
  // The server served PC2 (nearly) nothing.
  EXPECT_LE(ServerDataRequests() - before, static_cast<int64_t>(kBlocks / 100));
}

TEST_F(PeerCafeTest, APullCollectsTheBlocksSpreadAroundTheRing) {
  constexpr uint64_t kThird = 128;  // blocks
  MakeCafe(4);
  ASSERT_FALSE(HasFatalFailure());
  StartServer({{"alpha", 3 * kThird * kBlock, 1, 81}});
  ASSERT_FALSE(HasFatalFailure());
  // Without read-ahead each peer holds just the third it read.
  for (size_t number = 1; number <= 4 && !HasFatalFailure(); ++number) {
    PreparePc(number, {{"PluginChannel", {{"pfa2", "0,0,0"}}}});
    StartHost(number, {1});
  }
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<size_t> holders = {1, 3, 4};
  for (size_t i = 0; i < holders.size(); ++i) {
    ReadRange(holders[i], "alpha", i * kThird * kBlock, kThird * kBlock);
    EXPECT_EQ(Blocks(holders[i], "alpha", "read"), static_cast<int64_t>(kThird));
  }
  const int64_t before = ServerDataRequests();
  ASSERT_GE(before, 0);

  const json sent = Pull(2, "alpha", holders);
  EXPECT_EQ(sent.value("offsets", 0), static_cast<int>(3 * kThird));
  EXPECT_EQ(WaitForPushed(2, "alpha", 3 * kThird), static_cast<int64_t>(3 * kThird));
  EXPECT_EQ(ServerDataRequests(), before);
}

struct ForgedCase {
  const char* what;
  bool from_the_cafe;     // the requester is the asking PC itself
  const char* requester;  // otherwise
};

void PrintTo(const ForgedCase& c, std::ostream* out) { *out << c.what; }

class ForgedPullTest : public PeerCafeTest, public ::testing::WithParamInterface<ForgedCase> {};

// PC1 holds the disk; PC2 sends it a pull for a block PC1 holds and one
// nobody holds (so it would go on around the ring), naming a requester.
// Only a requester of the café is answered and served; a loopback
// requester would have PC1 push (or relay) to its own loopback, where a
// listener of the test waits on the push port.
TEST_P(ForgedPullTest, IsServedOnlyForARequesterInTheCafe) {
  const ForgedCase& c = GetParam();
  StartCafe({{"alpha", 8 * kBlock, 1, 91}}, 4);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(ReadWhole(1, "alpha").size(), 8 * kBlock);

  std::string error, line;
  auto listener = cafe().Run(pc(1).host, TARNWICK_UDP_PROBE,
                             {"tcp-listen", "127.0.0.1", std::to_string(kHttpPort),
                              std::to_string((kSilence * 2).count())},
                             {}, &error);
  ASSERT_TRUE(listener) << error;
  ASSERT_TRUE(listener->ReadLine(&line, kToolTimeout));
  ASSERT_EQ(line, "bound 8715");

  host::PullOrder order;
  order.requester = AddressNumber(c.from_the_cafe ? PcAddress(2) : c.requester);
  order.push_port = kHttpPort;
  const Key key = server_.disk("alpha").key;
  std::copy(key.begin(), key.end(), order.key.begin());
  for (size_t peer : {1, 3, 4}) {
    order.ring.push_back(static_cast<uint8_t>(std::stoul(LastPart(PcAddress(peer)))));
  }
  const int64_t offsets[] = {0, static_cast<int64_t>(1000 * kBlock)};
  const std::string pull = host::PullMessage(order, offsets, 2);

  const std::string replies = Ask(pc(2).host, PcAddress(1), 1, {pull}, kSilence);
  int status = -1;
  ASSERT_TRUE(listener->Wait(kToolTimeout, &status));
  EXPECT_EQ(status, 1) << "a push reached PC1's loopback";
  if (c.from_the_cafe) {
    EXPECT_EQ(replies, Replies(PcAddress(1), {"RePu"}));
    EXPECT_EQ(WaitForPushed(2, "alpha", 1), 1);
  } else {
    EXPECT_EQ(replies, "");
    for (size_t number = 1; number <= pc_count(); ++number) {
      EXPECT_EQ(Blocks(number, "alpha", "pushed"), 0) << "pc" << number;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Requesters, ForgedPullTest,
                         ::testing::Values(ForgedCase{"the_asking_pc", true, ""},
                                           ForgedCase{"loopback", false, "127.0.0.1"},
                                           ForgedCase{"another_subnet", false, "192.0.2.10"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnwick::test

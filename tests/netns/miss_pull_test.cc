// Pulls on misses in a café of real PCs: PC2's host, given PC1 as its peer,
// asks PC1 for the blocks its NBD reads miss and holds those reads a
// bounded time for the pushes. PC1 holds the whole disk, half of it,
// nothing, or is no PC at all but a socket that swallows every datagram.
// Every read's bytes must be right; the data server serves what PC1 did not
// push; held reads end within the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/program/demand_times.h"
#include "netns/host_cafe.h"
#include "support/image_bytes.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;

constexpr uint64_t kBlock = 131072;
// A last block that is not a whole one.
constexpr uint64_t kBlocks = 201;
constexpr uint64_t kDiskBytes = (kBlocks - 1) * kBlock + 4096;
// qemu-io's reads on PC1: well below the size that bypasses the cache.
constexpr uint64_t kRangeRead = 1 << 20;
// A held read is released by a thread that wakes for it: on a busy machine
// somewhat after its bound.
constexpr int64_t kReleaseSlackMs = 400;

enum class Peer { kHoldsAll, kHoldsHalf, kHoldsNothing, kSilent };

struct MissCase {
  const char* what;
  Peer peer;
};

void PrintTo(const MissCase& c, std::ostream* out) { *out << c.what; }

class MissPullTest : public HostCafeTest, public ::testing::WithParamInterface<MissCase> {
 protected:
  json Get(size_t host, const std::string& url) {
    return json::parse(RunIn(host, "curl", {"-sS", "--fail", "--max-time", "10", url}), nullptr,
                       false);
  }

  json DiskStatus(size_t number) {
    const json status = Get(pc(number).host, pc(number).process.HttpUrl("/host/status"));
    if (status.is_object()) {
      for (const json& disk : status["disks"]) {
        if (disk.value("name", "") == "alpha") return disk;
      }
    }
    return json::object();
  }

  int64_t ServerDataRequests() {
    const json stats = Get(server_host(), server_.Url("/api/stats"));
    return stats.is_object() ? stats["requests"].value("data", int64_t{-1}) : -1;
  }

  // PC `number` reads the first `blocks` blocks through its export, in
  // reads of kRangeRead bytes.
  void ReadBlocks(size_t number, uint64_t blocks) {
    std::vector<std::string> args = {"-r", "-f", "raw"};
    const uint64_t end = std::min(blocks * kBlock, kDiskBytes);
    for (uint64_t at = 0; at < end; at += kRangeRead) {
      args.push_back("-c");
      args.push_back("read -q " + std::to_string(at) + " " +
                     std::to_string(std::min(kRangeRead, end - at)));
    }
    args.push_back(pc(number).process.NbdUri("alpha"));
    RunIn(pc(number).host, "qemu-io", args);
  }
};

TEST_P(MissPullTest, ReadsAreRightAndTheServerServesOnlyWhatNoPeerPushed) {
  const Peer peer = GetParam().peer;
  MakeCafe(2);
  ASSERT_FALSE(HasFatalFailure());
  StartServer({{"alpha", kDiskBytes, 1, 303}});
  ASSERT_FALSE(HasFatalFailure());

  std::unique_ptr<ChildProcess> swallower;
  if (peer == Peer::kSilent) {
    // Reads every datagram on the peers' port and answers none.
    std::string error, line;
    swallower = cafe().Run(pc(1).host, TARNWICK_UDP_PROBE, {"listen", "48715", "1000000", "120000"},
                           {}, &error);
    ASSERT_TRUE(swallower) << error;
    ASSERT_TRUE(swallower->ReadLine(&line, kToolTimeout));
    ASSERT_EQ(line, "bound 48715");
  } else {
    // Without read-ahead PC1 holds just what it read.
    PreparePc(1, {{"PluginChannel", {{"pfa2", "0,0,0"}}}});
    StartHost(1, {1});
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t held = peer == Peer::kHoldsAll    ? kBlocks
                          : peer == Peer::kHoldsHalf ? kBlocks / 2
                                                     : 0;
    if (held != 0) ReadBlocks(1, held);
    ASSERT_EQ(DiskStatus(1)["blocks"].value("read", int64_t{-1}), static_cast<int64_t>(held));
  }

  PreparePc(2);
  pc(2).host_args = {"--peers", PcAddress(1) + "," + PcAddress(2)};  // its own is left out
  StartHost(2, {1});
  ASSERT_FALSE(HasFatalFailure());
  // Pushes are taken once the plug-in can check them against the server:
  // a café PC's first reads may find it still asking.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  json status = Get(pc(2).host, pc(2).process.HttpUrl("/host/status"));
  while (status.value("server_vouches", "") != "yes" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Get(pc(2).host, pc(2).process.HttpUrl("/host/status"));
  }
  ASSERT_EQ(status.value("server_vouches", ""), "yes");
  const int64_t before = ServerDataRequests();
  ASSERT_GE(before, 0);

  const std::string out = OutputPath("pc2.copy");
  // One read at a time, in order, as a PC boots.
  RunIn(pc(2).host, "nbdcopy",
        {"--connections=1", "--requests=1", pc(2).process.NbdUri("alpha"), out});
  const std::string copy = ReadFileBytes(out);
  EXPECT_EQ(copy.size(), kDiskBytes);
  EXPECT_EQ(FirstDifference(copy, Image("alpha")), std::string::npos);

  const int64_t served = ServerDataRequests() - before;
  const json disk = DiskStatus(2);
  const json& pulls = disk["pulls"];
  const int64_t pushed = disk["blocks"].value("pushed", int64_t{-1});
  EXPECT_GE(pulls.value("sent", 0), 1);
  EXPECT_GE(pulls.value("held", 0), 1);
  EXPECT_LE(pulls.value("held_max_ms", int64_t{1} << 40),
            host::kWaitCeiling.count() + kReleaseSlackMs);
  SCOPED_TRACE(disk.dump() + "\nserved " + std::to_string(served));
  RecordProperty("server_requests", std::to_string(served));
  RecordProperty("pc2_disk", disk.dump());
  switch (peer) {
    case Peer::kHoldsAll:
      // Few or no reads at the server: the odd block that came late.
      EXPECT_GE(pushed, static_cast<int64_t>(kBlocks * 9 / 10));
      EXPECT_LE(served, static_cast<int64_t>(kBlocks / 10));
      break;
    case Peer::kHoldsHalf:
      EXPECT_GE(pushed, static_cast<int64_t>(kBlocks / 2 * 9 / 10));
      EXPECT_LE(pushed, static_cast<int64_t>(kBlocks / 2));
      EXPECT_GE(served, static_cast<int64_t>(kBlocks - kBlocks / 2));
      EXPECT_LE(served, static_cast<int64_t>(kBlocks - kBlocks / 2 + kBlocks / 10));
      break;
    case Peer::kHoldsNothing:
    case Peer::kSilent:
      EXPECT_EQ(pushed, 0);
      EXPECT_GE(served, static_cast<int64_t>(kBlocks));
      // Nothing ever came: every held read waited its bound out.
      EXPECT_EQ(pulls.value("timed_out", -1), pulls.value("held", -2));
      break;
  }
  // Named once, though the list named PC2 itself too.
  EXPECT_NE(PcStderr(2).find("misses are pulled from the ring of " + PcAddress(2) + ": " +
                             PcAddress(1) + "\n"),
            std::string::npos)
      << PcStderr(2);
  if (swallower) swallower->Stop();
}

INSTANTIATE_TEST_SUITE_P(Peers, MissPullTest,
                         ::testing::Values(MissCase{"holds_all", Peer::kHoldsAll},
                                           MissCase{"holds_half", Peer::kHoldsHalf},
                                           MissCase{"holds_nothing", Peer::kHoldsNothing},
                                           MissCase{"silent", Peer::kSilent}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnwick::test

// The host's pulls on misses, in process: the puller's gate decides on
// reads of a disk, its pull messages are caught on 127.0.0.2 (the ring's
// one peer), and pushes are told to it as the push tally would.
#include "host/program/miss_puller.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "gtest/gtest.h"
#include "host/program/host_disks.h"

namespace tarnwick::host {
namespace {

using boost::asio::ip::udp;
using nbd::GateDecision;

constexpr uint64_t kBlock = 131072;
constexpr uint64_t kBlocks = 200;
constexpr uint64_t kTestWindow = 64;  // well inside the disk
constexpr uint16_t kPushPort = 8715;
constexpr uint32_t kPeer = 0x7F000002;  // 127.0.0.2
// Long enough for a datagram on loopback to arrive when it comes at all.
constexpr std::chrono::milliseconds kSilence(100);
// Only catches a read that is never released.
constexpr std::chrono::seconds kReleaseLimit(10);

class FakeRead final : public nbd::HeldRead {
 public:
  void Release(bool read_ahead) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    read_ahead_ = read_ahead;
    changed_.notify_all();
  }
  bool WaitReleased() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kReleaseLimit, [this] { return released_ != 0; });
  }
  int released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }
  bool read_ahead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_ahead_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int released_ = 0;
  bool read_ahead_ = false;
};

uint64_t Little(const std::string& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

// The offsets of a pull message, in blocks.
std::vector<uint64_t> BlocksOf(const std::string& message) {
  std::vector<uint64_t> blocks;
  if (message.size() < kPullHeaderBytes) return blocks;
  const size_t n = static_cast<uint8_t>(message[32]);
  for (size_t i = 0; i < n && kPullHeaderBytes + 8 * i + 8 <= message.size(); ++i) {
    blocks.push_back(Little(message, kPullHeaderBytes + 8 * i, 8) / kBlock);
  }
  return blocks;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> blocks;
  for (uint64_t block = first; block <= last; ++block) blocks.push_back(block);
  return blocks;
}

class MissPullerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    size_t skipped = 0;
    disks_ = ParseCatalogue(
        "d 0102030405060708090A0B0C0D0E0F1011121314 " + std::to_string(kBlocks * kBlock) + " 1",
        &skipped);
    ASSERT_EQ(disks_.size(), 1u);
    std::memcpy(key_, disks_[0].key.data(), kDiskKeySize);
    tally_ = std::make_unique<BlockTally>(disks_);
    boost::system::error_code error;
    receiver_.open(udp::v4(), error);
    ASSERT_FALSE(error) << error.message();
    receiver_.bind(udp::endpoint(boost::asio::ip::address_v4(kPeer), 0), error);
    ASSERT_FALSE(error) << error.message();
    receiver_.non_blocking(true);
    {
      // The puller names itself by its address towards the peer.
      udp::socket probe(io_);
      probe.open(udp::v4());
      probe.connect(receiver_.local_endpoint());
      requester_ = probe.local_endpoint().address().to_v4().to_uint();
    }
    if (requester_ == kPeer) GTEST_SKIP() << "127.0.0.2 is reached from itself here";
    peers_.Set({kPeer});
    MissPullSettings settings;
    settings.peer_port = receiver_.local_endpoint().port();
    // Asked once, unless a test asks again: the pulls the tests count.
    settings.ask_again_every = ask_again_every_;
    settings.window_blocks = kTestWindow;
    settings.window_stripes = window_stripes_;
    puller_ = std::make_unique<MissPuller>(disks_, tally_.get(), &peers_, &times_, settings);
    puller_->SetPushPort(kPushPort);
  }

  GateDecision Admit(uint64_t block, FakeRead* read, uint32_t length = 65536) {
    return puller_->gate(0)->Admit(block * kBlock, length, read);
  }

  // The next pull message that reached the peer (`at`, else the first)
  // within `limit`; "" if none.
  std::string NextPull(std::chrono::milliseconds limit = kSilence, udp::socket* at = nullptr) {
    udp::socket& socket = at != nullptr ? *at : receiver_;
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      boost::system::error_code error;
      const size_t got = socket.receive(boost::asio::buffer(buffer), 0, error);
      if (!error) return std::string(buffer, got);
      if (std::chrono::steady_clock::now() >= deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // A stored push is in the tally before the puller hears of it, as the
  // host's push handler does, so the puller's own thread may release a read
  // waiting for it first: wait for the release rather than expect it here.
  void Pushed(uint64_t block, PushOutcome outcome) {
    if (outcome == PushOutcome::kStored) tally_->RecordPush(key_, block * kBlock, kBlock);
    puller_->OnPushAnswered(key_, block * kBlock, outcome, PushFrom{});
  }

  boost::asio::io_context io_;
  udp::socket receiver_{io_};
  uint32_t requester_ = 0;
  std::vector<HostDisk> disks_;
  uint8_t key_[kDiskKeySize] = {};
  std::unique_ptr<BlockTally> tally_;
  PeerList peers_;
  DemandTimes times_;
  std::chrono::milliseconds ask_again_every_ = std::chrono::hours(1);
  // The whole window, unless a test stripes it.
  uint64_t window_stripes_ = 1;
  std::unique_ptr<MissPuller> puller_;
};

TEST_F(MissPullerTest, AMissAsksTheRingForItsBlocksAndTheWindowAndWaitsForThePushes) {
  FakeRead first;
  ASSERT_EQ(Admit(0, &first), GateDecision::kHeld);
  const std::string pull = NextPull(kReleaseLimit);
  ASSERT_FALSE(pull.empty());
  EXPECT_EQ(pull.substr(0, 4), "pull");
  EXPECT_EQ(Little(pull, 6, 2), kPushPort);
  EXPECT_EQ(Little(pull, 8, 4), requester_);
  EXPECT_EQ(pull.substr(12, kDiskKeySize), std::string(reinterpret_cast<char*>(key_), kDiskKeySize));
  EXPECT_EQ(BlocksOf(pull), Range(0, kTestWindow));
  EXPECT_EQ(static_cast<uint8_t>(pull[33]), 1);  // one ring position
  EXPECT_EQ(static_cast<uint8_t>(pull.back()), 2);
  EXPECT_EQ(tally_->PullsSentOf(0), 1u);
  EXPECT_EQ(first.released(), 0);

  // Its block came: released at once, without server read-ahead, since the
  // next block is on its way from the peer.
  Pushed(0, PushOutcome::kStored);
  ASSERT_TRUE(first.WaitReleased());
  EXPECT_EQ(first.released(), 1);
  EXPECT_FALSE(first.read_ahead());

  // The next read waits for what is on its way, and asks nothing again; a
  // refused push ends its wait.
  FakeRead second;
  ASSERT_EQ(Admit(1, &second), GateDecision::kHeld);
  Pushed(1, PushOutcome::kRefused);
  EXPECT_EQ(second.released(), 1);
  EXPECT_EQ(NextPull(), "");

  // What came runs at once, without server read-ahead while the ring is
  // asked: the peers bring what follows.
  FakeRead third;
  EXPECT_EQ(Admit(0, &third), GateDecision::kRunNowNoReadAhead);
  Pushed(2, PushOutcome::kStored);
  FakeRead fourth;
  EXPECT_EQ(Admit(2, &fourth), GateDecision::kRunNowNoReadAhead);
  const HeldReadCounts held = tally_->HeldOf(0);
  EXPECT_EQ(held.held, 2u);
  EXPECT_EQ(held.timed_out, 0u);
}

// A pull walks first the peers whose push rate is unknown, then the others
// by how fast their pushes came lately, fastest first: the first peer of
// the walk that holds a block pushes it, and a peer whose link is full
// pushes slowly.
class MissPullerWalkTest : public MissPullerTest {
 protected:
  void SetUp() override {
    MissPullerTest::SetUp();
    if (IsSkipped()) return;
    boost::system::error_code error;
    second_peer_.open(udp::v4(), error);
    ASSERT_FALSE(error) << error.message();
    second_peer_.bind(udp::endpoint(boost::asio::ip::address_v4(kPeer + 1), receiver_.local_endpoint().port()),
                      error);
    if (error) GTEST_SKIP() << "the peers' port is taken on 127.0.0.3: " << error.message();
    peers_.Set({kPeer, kPeer + 1});
  }

  // The last two bytes of a pull to this ring: its walk.
  static std::string Walk(uint32_t first, uint32_t second) {
    return {static_cast<char>(first & 0xFF), static_cast<char>(second & 0xFF)};
  }

  // A held read of `block` sends its pull to `first`, walking `first` then
  // `second`. The reads stay until the test stops the puller.
  void ExpectWalk(uint64_t block, uint32_t first, uint32_t second) {
    reads_.push_back(std::make_unique<FakeRead>());
    ASSERT_EQ(Admit(block, reads_.back().get()), GateDecision::kHeld);
    uint32_t to = 0;
    const std::string pull = AnyPull(&to);
    ASSERT_FALSE(pull.empty());
    EXPECT_EQ(to, first);
    EXPECT_EQ(pull.substr(pull.size() - 2), Walk(first, second));
  }

  // A push that took `arrival` to come.
  void PushedFrom(uint32_t sender, uint64_t block,
                  std::chrono::microseconds arrival = std::chrono::milliseconds(1)) {
    tally_->RecordPush(key_, block * kBlock, kBlock);
    puller_->OnPushAnswered(key_, block * kBlock, PushOutcome::kStored,
                            PushFrom{sender, kBlock, arrival});
  }

  // The next pull, whichever peer got it; `*to` is the peer that did. The
  // peers answer "RePu" as a plug-in does, but for `silent`.
  std::string AnyPull(uint32_t* to, uint32_t silent = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kReleaseLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (udp::socket* socket : {&receiver_, &second_peer_}) {
        char buffer[4096];
        udp::endpoint from;
        boost::system::error_code error;
        socket->non_blocking(true);
        const size_t got = socket->receive_from(boost::asio::buffer(buffer), from, 0, error);
        if (error) continue;
        *to = socket->local_endpoint().address().to_v4().to_uint();
        if (*to != silent) socket->send_to(boost::asio::buffer("RePu", 4), from, 0, error);
        return std::string(buffer, got);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "";
  }

  udp::socket second_peer_{io_};
  std::vector<std::unique_ptr<FakeRead>> reads_;
};

TEST_F(MissPullerWalkTest, UnknownPeersComeFirstThenTheFastestToPush) {
  uint32_t to = 0;
  FakeRead first;
  ASSERT_EQ(Admit(0, &first), GateDecision::kHeld);
  const std::string pull = AnyPull(&to);
  ASSERT_FALSE(pull.empty());
  EXPECT_EQ(static_cast<uint8_t>(pull[33]), 2);  // two ring positions
  EXPECT_EQ(static_cast<uint8_t>(pull[34]), 0);  // origin
  EXPECT_EQ(static_cast<uint8_t>(pull[35]), 0);  // hop
  EXPECT_EQ(static_cast<uint8_t>(pull[pull.size() - 2]), to & 0xFF) << "sent to its first position";
  const uint32_t a = to;
  const uint32_t b = a == kPeer ? kPeer + 1 : kPeer;

  // The one asked first pushes slowly: the one still unknown is asked first.
  PushedFrom(a, 0, std::chrono::milliseconds(50));
  ExpectWalk(150, b, a);

  // The other pushes fast: it comes first, however late it was asked.
  PushedFrom(b, 150, std::chrono::milliseconds(2));
  ExpectWalk(100, b, a);

  // Once the first one's pushes come faster, it is first again: the rate is
  // that of its recent pushes, not of its first.
  for (uint64_t block = 180; block < 190; ++block) {
    PushedFrom(a, block, std::chrono::microseconds(500));
  }
  ExpectWalk(120, a, b);

  puller_->Stop();
}

// A peer that a push passed (it came before the pusher on the pull's walk,
// so it did not hold the block) is asked after the peers that push, until
// the lack is as old as a forgotten rate: at the front of a boot storm the
// PCs behind this one hold nothing it needs, and every hop through one
// costs its link's queue.
TEST_F(MissPullerWalkTest, APeerThatLackedTheBlockIsAskedAfterThoseThatPush) {
  uint32_t to = 0;
  FakeRead first;
  ASSERT_EQ(Admit(0, &first), GateDecision::kHeld);
  ASSERT_FALSE(AnyPull(&to).empty());
  const uint32_t passed = to;
  const uint32_t pusher = passed == kPeer ? kPeer + 1 : kPeer;
  PushedFrom(pusher, 0, std::chrono::milliseconds(50));
  // The slow pusher comes before the peer that lacked the block.
  ExpectWalk(150, pusher, passed);

  // Later the one that lacked is unknown again, and comes first.
  std::this_thread::sleep_for(kPushRateForgotten + std::chrono::milliseconds(100));
  PushedFrom(pusher, 150, std::chrono::milliseconds(50));
  ExpectWalk(100, passed, pusher);

  puller_->Stop();
}

// A peer that does not answer the pulls sent to it first ("RePu") goes to
// the end of the walk: it may be gone, and a pull that starts there is lost.
TEST_F(MissPullerWalkTest, APeerThatDoesNotAnswerIsAskedLast) {
  uint32_t to = 0;
  std::vector<std::unique_ptr<FakeRead>> reads;
  // Reads far apart: one block, one pull each. What the answering peer is
  // asked first it pushes, so that it has a push time and the other, still
  // unknown, would come first but for its silence.
  auto Ask = [&](uint64_t block) {
    reads.push_back(std::make_unique<FakeRead>());
    EXPECT_EQ(Admit(block, reads.back().get()), GateDecision::kHeld);
    const std::string pull = AnyPull(&to, kPeer);
    if (to == kPeer + 1) PushedFrom(kPeer + 1, block);
    return pull;
  };
  uint64_t block = 100;
  for (; block < 180 && to != kPeer; block += 2) ASSERT_FALSE(Ask(block).empty());
  ASSERT_EQ(to, kPeer) << "the silent peer never came first";
  std::this_thread::sleep_for(kAnswerWait + std::chrono::milliseconds(100));
  PushedFrom(kPeer + 1, block - 2);
  for (int i = 0; i < 3; ++i, block += 2) {
    const std::string pull = Ask(block);
    ASSERT_FALSE(pull.empty());
    EXPECT_EQ(to, kPeer + 1);
    EXPECT_EQ(pull.substr(pull.size() - 2), std::string("\x03\x02", 2));
  }
  puller_->Stop();
}

// Of the window, a PC asks only for its stripe: every n-th run of
// kStripeBlocks blocks, n being the PCs of the ring with it (here 3 peers
// and this PC, under a cap of 8).
class MissPullerStripeTest : public MissPullerTest {
 protected:
  void SetUp() override {
    window_stripes_ = kWindowStripes;
    MissPullerTest::SetUp();
    if (IsSkipped()) return;
    for (uint32_t i = 0; i < 2; ++i) {
      boost::system::error_code error;
      others_[i].open(udp::v4(), error);
      ASSERT_FALSE(error) << error.message();
      others_[i].bind(udp::endpoint(boost::asio::ip::address_v4(kPeer + 1 + i),
                                    receiver_.local_endpoint().port()),
                      error);
      if (error) GTEST_SKIP() << "the peers' port is taken: " << error.message();
    }
    peers_.Set({kPeer, kPeer + 1, kPeer + 2});
  }

  // The next pull, whichever peer it went to first.
  std::string AnyPull() {
    const auto deadline = std::chrono::steady_clock::now() + kReleaseLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (udp::socket* socket : {&receiver_, &others_[0], &others_[1]}) {
        const std::string pull = NextPull(std::chrono::milliseconds(0), socket);
        if (!pull.empty()) return pull;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return "";
  }

  udp::socket others_[2] = {udp::socket(io_), udp::socket(io_)};
};

TEST_F(MissPullerStripeTest, TheWindowIsAskedForInThisPCsStripeOnly) {
  constexpr uint64_t kStripes = 4;
  FakeRead read;
  ASSERT_EQ(Admit(0, &read), GateDecision::kHeld);
  const std::vector<uint64_t> blocks = BlocksOf(AnyPull());
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front(), 0u);  // the read's own block, whatever its stripe
  const uint64_t stripe = WindowStripe(requester_, kStripes);
  std::vector<uint64_t> expected{0};
  for (uint64_t block = 1; block <= kTestWindow; ++block) {
    if ((block / kStripeBlocks) % kStripes == stripe) expected.push_back(block);
  }
  EXPECT_EQ(blocks, expected);

  // Neighbouring addresses take different stripes.
  std::vector<bool> taken(kStripes, false);
  for (uint32_t last = 10; last < 10 + kStripes; ++last) taken[WindowStripe(0x0A000000 | last, kStripes)] = true;
  EXPECT_EQ(std::count(taken.begin(), taken.end(), true), static_cast<long>(kStripes));
  EXPECT_EQ(WindowStripe(requester_, 1), 0u);
  puller_->Stop();
}

// A held read's blocks are asked for again while it waits: the peer that
// will have them may fetch them only after the first pull passed. A quiet
// ring's counting leaves these asks out.
class MissPullerAskAgainTest : public MissPullerTest {
 protected:
  void SetUp() override {
    ask_again_every_ = std::chrono::milliseconds(5);
    MissPullerTest::SetUp();
  }
};

TEST_F(MissPullerAskAgainTest, AHeldReadAsksAgainForWhatHasNotCome) {
  FakeRead read;
  ASSERT_EQ(Admit(120, &read, 4096), GateDecision::kHeld);
  ASSERT_EQ(BlocksOf(NextPull(kReleaseLimit)), (std::vector<uint64_t>{120}));
  EXPECT_EQ(BlocksOf(NextPull(kReleaseLimit)), (std::vector<uint64_t>{120}))
      << "the held read's block was not asked for again";
  Pushed(120, PushOutcome::kStored);
  ASSERT_TRUE(read.WaitReleased());
  EXPECT_EQ(read.released(), 1);
  EXPECT_GE(tally_->PullsSentOf(0), 2u);
  // Settled: nothing more is asked, once what was on the way is read.
  for (int i = 0; i < 20 && !NextPull().empty(); ++i) {
  }
  EXPECT_EQ(NextPull(), "");
}

TEST_F(MissPullerTest, WhatNeverComesIsLeftToTheServerAfterTheBound) {
  FakeRead first;
  ASSERT_EQ(Admit(0, &first), GateDecision::kHeld);
  ASSERT_FALSE(NextPull(kReleaseLimit).empty());
  ASSERT_TRUE(first.WaitReleased());
  EXPECT_FALSE(first.read_ahead());  // the ring is still asked
  const HeldReadCounts held = tally_->HeldOf(0);
  EXPECT_EQ(held.held, 1u);
  EXPECT_EQ(held.timed_out, 1u);
  EXPECT_GE(held.max_us, static_cast<uint64_t>(std::chrono::microseconds(kWaitFloor).count()));

  // Waited for and not come: the server's now, without asking again (and
  // without read-ahead while the ring is asked).
  FakeRead second;
  EXPECT_EQ(Admit(0, &second), GateDecision::kRunNowNoReadAhead);
  EXPECT_EQ(NextPull(), "");
  EXPECT_EQ(tally_->PullsSentOf(0), 1u);

  // Asked for the window only, its wait over: a read of it asks again, as
  // a peer may have fetched it since; of its window only the block not
  // asked before.
  FakeRead third;
  EXPECT_EQ(Admit(1, &third), GateDecision::kHeld);
  EXPECT_EQ(BlocksOf(NextPull(kReleaseLimit)), (std::vector<uint64_t>{1, 1 + kTestWindow}));
  ASSERT_TRUE(third.WaitReleased());
}

TEST_F(MissPullerTest, ARingThatPushesNothingIsLeftAloneUntilAPushComes) {
  // Reads far apart ask for their own block only.
  std::vector<FakeRead> reads(kQuietPulls);
  for (uint32_t i = 0; i < kQuietPulls; ++i) {
    ASSERT_EQ(Admit(100 + 10 * i, &reads[i]), GateDecision::kHeld);
    EXPECT_EQ(BlocksOf(NextPull(kReleaseLimit)), std::vector<uint64_t>{100 + 10 * i});
  }
  for (FakeRead& read : reads) ASSERT_TRUE(read.WaitReleased());
  std::this_thread::sleep_for(2 * times_.WaitBound());

  FakeRead quiet;
  EXPECT_EQ(Admit(150, &quiet), GateDecision::kRunNow);
  EXPECT_EQ(NextPull(), "");

  // A push the plug-in stored: the ring serves again.
  Pushed(100, PushOutcome::kStored);
  FakeRead again;
  EXPECT_EQ(Admit(160, &again), GateDecision::kHeld);
  EXPECT_EQ(BlocksOf(NextPull(kReleaseLimit)), std::vector<uint64_t>{160});
  ASSERT_TRUE(again.WaitReleased());
}

TEST_F(MissPullerTest, APushThePluginCannotCheckYetIsAskedForAgain) {
  FakeRead first;
  ASSERT_EQ(Admit(50, &first), GateDecision::kHeld);
  ASSERT_EQ(BlocksOf(NextPull(kReleaseLimit)), std::vector<uint64_t>{50});
  Pushed(50, PushOutcome::kUndecided);
  EXPECT_EQ(first.released(), 1);

  FakeRead second;
  ASSERT_EQ(Admit(50, &second), GateDecision::kHeld);
  EXPECT_EQ(BlocksOf(NextPull(kReleaseLimit)), std::vector<uint64_t>{50});
  Pushed(50, PushOutcome::kStored);
  ASSERT_TRUE(second.WaitReleased());
  EXPECT_EQ(second.released(), 1);
}

TEST_F(MissPullerTest, StopReleasesWhatIsHeldAndReadsRunAtOnceAfter) {
  FakeRead held;
  ASSERT_EQ(Admit(0, &held), GateDecision::kHeld);
  puller_->Stop();
  EXPECT_EQ(held.released(), 1);
  EXPECT_TRUE(held.read_ahead());
  FakeRead later;
  EXPECT_EQ(Admit(100, &later), GateDecision::kRunNow);
}

TEST_F(MissPullerTest, ReadsPastTheCacheAndWithoutARingRunAtOnce) {
  FakeRead uncached;
  EXPECT_EQ(Admit(0, &uncached, static_cast<uint32_t>(kUncachedReadBytes)), GateDecision::kRunNow);
  peers_.Set({});
  FakeRead alone;
  EXPECT_EQ(Admit(0, &alone), GateDecision::kRunNow);
  EXPECT_EQ(NextPull(), "");
}

}  // namespace
}  // namespace tarnwick::host

// MissPuller: asks peers for the blocks that this host's NBD reads miss,
// and holds those reads until the pushes have come or a bounded wait has
// passed; what no peer pushed then comes from the data server, as without
// peers.
//
// The host cannot see the plug-in's cache, so a miss is a block that the
// BlockTally has not seen arrive. Each export's gate (nbd/read_gate.h)
// decides for its disk, per NBD read of fewer than kUncachedReadBytes:
//
// - No ring (no peer of this PC's /24 network in the PeerList), no push
//   port yet, or the disk's ring is quiet (below): the read runs at once,
//   as without peers.
// - Every block of the read held: it runs at once.
// - Otherwise each missing block is either on its way (asked for, the wait
//   not over, not refused), written off (refused, or waited for by a held
//   read and not come, within kAskAgainAfter: left to the server), or asked
//   for now (never asked, or asked for the window ahead only and not come:
//   a peer may have fetched it since). A pull message
//   (pull_message.h) goes to the first peer of its walk (below) for the
//   blocks asked for now and for this PC's stripe of the window ahead:
//   the blocks of the next `window_blocks` after the read that lie in its
//   stripe (kStripeBlocks) and are neither held nor asked for recently,
//   when the read continues from a block held or asked for (or starts the
//   disk). While the read asks nothing for itself, the window is asked for
//   only once half of its stripe is free again. The read is held while any
//   of its blocks is on its way.
// - A block's wait ends WaitBound after it was asked for (demand_times.h:
//   4 times the recent miss time, 30 ms to 500 ms) unless the disk's pushes
//   still come (one stored within the last kRingServing, or WaitBound if
//   longer: a peer pushes what it holds in the order asked, so a block late
//   in a pull comes late). It
//   ends early when the tally sees the block arrive, or when the plug-in
//   answers a push of it with anything but "stored" (not the disk's bytes,
//   undecidable yet, already held, ...): it is not coming, or is there
//   already. A held read is released once none of its blocks is on its
//   way, and kWaitCeiling after it was held at the latest: it waits
//   WaitBound when nothing comes, never more than kWaitCeiling. While a
//   read is held, the blocks it waits for are asked for again every
//   kAskAgainEvery (these asks do not count towards a quiet ring).
//   A block refused as undecidable yet (the plug-in waits for the server's
//   digests) is not written off: the next read that misses it asks again.
// - Reads run without the plug-in's read-ahead while the disk's ring is
//   asked (not quiet): the peers bring the window, and server read-ahead
//   would fetch from the data server what they are about to push (measured
//   in a boot storm of 8 PCs: 2.9 disks from the server with it, 1.6
//   without). Reads that run because there is no ring, the ring is quiet,
//   or the puller stopped read ahead as without peers.
// - A disk's ring goes quiet after kQuietPulls pull messages since its last
//   stored push, the first of them at least two bounds old: no pulls for
//   kQuietFirst, doubling on each quiet spell without a push in between up to
//   kQuietLongest; a stored push ends the spell and the backoff.
//
// Bytes are never the peers' word alone: the plug-in checks every push
// against the data server and never replaces a block it holds; a held read
// reads through the plug-in like any other.
//
// The ring is the PeerList's peers sharing the first three dotted parts
// with this PC's address towards the list's first peer (the requester
// address pushes go to), at most 255 of them. Whenever the list changes,
// the ring used is named on standard error in one line. Each pull message
// walks the whole ring in an order of its own (origin and hop index 0),
// since the first peer of the walk that holds a block pushes it:
//   1. the peers whose push rate is unknown (no push stored within
//      kPushRateForgotten), in random order, so that every peer gets asked;
//   2. the others by their recent push rate, fastest first: the bytes of
//      a push over the time they took to come on its connection (PushFrom);
//   3. the peers of unknown rate that lacked a block lately: a push of it
//      came from a peer after them on its pull's walk (within
//      kPushRateForgotten; the last kWalksKept walks are kept to tell).
//      At the front of a boot storm the PCs behind hold nothing this one
//      needs, and each hop through one waits in its link's queue;
//   4. the peers that did not answer a pull sent to them with "RePu"
//      (kAnswerWait), so that a gone peer does not swallow pulls.
// A peer whose link is full pushes slowly, so the one that reads ahead of
// the café and holds the most is asked late, mostly for what only it
// holds, and its link is not spent on what others could push (a boot storm
// of 16 PCs: its link was full while the PCs behind it waited; the median
// PC's boot set took 2.5 times its link's limit with pulls starting one
// ring position further on each time, 1.5 with the peers by the time from
// a block's ask to its push, 1.2 by push rate: that time also counts where
// in a long pull the block came; the worst PC's 2.1 to 2.2, 1.9 with the
// peers that lacked a block after those that push). Pull messages leave
// from a UDP socket of the puller's own, which also reads the answers.
//
// Counts per disk go to the tally: pull messages sent (RecordPullSent) and
// held reads (RecordHeldRead).
//
// Thread-safe. One thread of its own releases reads whose wait is over;
// pushes release reads on the HTTP server's threads. Stop (also the
// destructor) releases every held read at once and ends the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/nbd/read_gate.h"
#include "host/program/block_tally.h"
#include "host/program/demand_times.h"
#include "host/program/host_disks.h"
#include "host/program/peer_list.h"
#include "host/program/pull_message.h"
#include "host/program/push_tally.h"

namespace tarnwick::host {

// 32 MiB: about a quarter of a second of a 1 Gbit/s link, so that the
// pushes keep a PC's link busy while its reads catch up (a boot storm of 8
// PCs: a PC's boot set took 2.1 times its link's limit with it, 2.7 with
// 8 MiB).
inline constexpr uint64_t kMissWindowBlocks = 256;
inline constexpr std::chrono::seconds kAskAgainAfter{5};
// A block a held read waits for is asked for again this often: a pull finds
// only what a peer holds or is fetching, and the peer that reads the disk a
// little ahead of this PC may fetch it only after the first pull passed.
inline constexpr std::chrono::milliseconds kAskAgainEvery{40};
// A ring that stored a push this recently is serving: blocks asked of it
// are still on their way, up to the ceiling. Longer than the wait bound,
// whose floor a fetch of the PC ahead outlasts when the server's link is
// busy: then a PC close behind fetched from the server what the one ahead
// was about to push (a storm of 16 PCs: 1.6 disks from the server with the
// bound alone, 1.0 with this).
inline constexpr std::chrono::milliseconds kRingServing{250};
inline constexpr uint32_t kQuietPulls = 3;
inline constexpr std::chrono::seconds kQuietFirst{1};
inline constexpr std::chrono::seconds kQuietLongest{30};
// Blocks asked for and not settled, per disk; beyond that nothing more is
// asked until some are.
inline constexpr size_t kMaxAskedBlocks = 1 << 16;
// A peer's push rate (a push's bytes over the time they took to come on
// its connection, PushFrom) is smoothed with this weight of each new push;
// one without a push for kPushRateForgotten counts as unknown again.
inline constexpr double kPushRateWeight = 0.3;
inline constexpr std::chrono::milliseconds kPushRateForgotten{2000};
// A peer that got a pull first and has not answered "RePu" within this is
// taken for gone: it goes to the end of every walk, where nobody but a
// relaying peer reaches it, and comes first again (when its turn falls so)
// kSilentRetry after it was last tried.
inline constexpr std::chrono::milliseconds kAnswerWait{1000};
// Pulls whose walk is kept, to tell which peers a push passed.
inline constexpr size_t kWalksKept = 1024;
inline constexpr std::chrono::milliseconds kSilentRetry{5000};

// The window ahead is asked for in stripes of kStripeBlocks blocks (one push
// connection's worth): a PC asks only for every n-th of them, n being
// kWindowStripes or the number of PCs in the ring with this one if fewer,
// starting at the stripe of its address (WindowStripe). Boot storms of 8
// and 16 PCs: the median PC's boot set took 1.5 and 1.4 times its link's
// limit with 8 stripes, 1.8 and 1.5 with 4, and 2.0 and 1.7 when the next
// 32 blocks were asked for whole: what every PC asks for at once, only the
// PC ahead can push, as many times over.
inline constexpr uint64_t kStripeBlocks = 8;
inline constexpr uint64_t kWindowStripes = 8;

// The stripe, below `stripes`, of the PC at `requester` (IPv4 as a number).
uint64_t WindowStripe(uint32_t requester, uint64_t stripes);

struct MissPullSettings {
  uint16_t peer_port = kPeerUdpPort;  // where the ring's peers listen
  uint64_t window_blocks = kMissWindowBlocks;
  uint64_t window_stripes = kWindowStripes;
  std::chrono::milliseconds ask_again_every = kAskAgainEvery;
};

class MissPuller final : public PushWatcher {
 public:
  // `disks`, `tally`, `peers` and `times` outlive the puller; the tally has
  // an entry per disk, in order.
  MissPuller(const std::vector<HostDisk>& disks, BlockTally* tally, const PeerList* peers,
             const DemandTimes* times, MissPullSettings settings = {});
  ~MissPuller();
  MissPuller(const MissPuller&) = delete;
  MissPuller& operator=(const MissPuller&) = delete;

  // The host's HTTP port, where peers push; until it is set nothing is
  // asked.
  void SetPushPort(uint16_t port);

  // The gate of disk `disk`'s export.
  nbd::ReadGate* gate(size_t disk);

  void OnPushAnswered(const uint8_t (&key)[kDiskKeySize], uint64_t offset,
                      PushOutcome outcome, const PushFrom& from) override;

  // Releases every held read and ends the thread; later reads run at once.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  struct Asked {
    Clock::time_point asked;
    Clock::time_point deadline;
    bool written_off = false;  // refused, or the wait ended without it
    Clock::time_point last_asked;  // the first pull, or the last ask again
    bool held = false;  // a held read waited for it
    uint64_t walk = 0;  // the serial of the last pull's walk (walks_)
  };
  struct Hold {
    nbd::HeldRead* read;
    uint64_t first;  // blocks
    uint64_t last;
    Clock::time_point since;
    Clock::time_point deadline;
  };
  struct Disk {
    std::array<uint8_t, kDiskKeySize> key{};
    uint64_t blocks = 0;  // tracked by the tally
    std::unordered_map<uint64_t, Asked> asked;  // by block
    std::vector<Hold> holds;
    uint32_t pulls_since_push = 0;
    Clock::time_point first_pull_since_push;
    Clock::time_point last_stored;  // the last push the plug-in stored
    Clock::time_point quiet_until;
    Clock::duration quiet_next = kQuietFirst;
    bool quiet_logged = false;
  };
  class Gate;
  struct Release {
    nbd::HeldRead* read;
    bool read_ahead;
  };
  // How fast a peer's pushes came lately.
  struct PushRate {
    double bytes_per_us = 0;  // smoothed
    Clock::time_point at;     // of the last push
  };
  // Whether a peer answers the pulls sent to it.
  struct Contact {
    Clock::time_point unanswered;  // the first pull since its last "RePu"; none: epoch
    Clock::time_point tried;       // the last pull sent to it first
    Clock::time_point lacked;      // a block pushed by a peer after it in the walk
  };

  nbd::GateDecision Admit(size_t disk, uint64_t offset, uint32_t length, nbd::HeldRead* held);
  // Under mutex_.
  void RefreshRingLocked();
  bool OnItsWayLocked(const Disk& disk, uint64_t block, Clock::time_point now) const;
  // `own`: a block of the read itself, not of the window ahead.
  bool WantedLocked(const Disk& disk, size_t index, uint64_t block, Clock::time_point now,
                    bool own) const;
  bool HoldDoneLocked(const Disk& disk, size_t index, const Hold& hold, Clock::time_point now) const;
  // Takes the holds that are done (or all) out, with the tally told.
  void CollectLocked(size_t index, Clock::time_point now, bool all, std::vector<Release>* out);
  // The serial of the pull's walk; 0 when it could not be sent.
  uint64_t SendLocked(size_t index, const std::vector<int64_t>& offsets);
  // Peers before `sender` on the walk of serial `walk`, when still kept:
  // they did not hold the block it pushed.
  void NoteLackedLocked(uint64_t walk, uint32_t sender, Clock::time_point now);
  // The ring in the order a pull walks it (see above).
  std::vector<uint8_t> WalkLocked(Clock::time_point now);
  bool SilentLocked(const Contact& contact, Clock::time_point now) const;
  // Reads the "RePu" answers that have come.
  void ReadAnswersLocked();
  // Asks again for the blocks of held reads that are on their way and were
  // last asked for at least ask_again_every ago.
  void AskAgainLocked(size_t index, Clock::time_point now);
  void Run();

  const std::vector<HostDisk>& host_disks_;
  BlockTally* const tally_;
  const PeerList* const peers_;
  const DemandTimes* const times_;
  const MissPullSettings settings_;
  std::vector<std::unique_ptr<Gate>> gates_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;              // guarded by mutex_
  uint16_t push_port_ = 0;            // guarded by mutex_
  std::vector<Disk> disks_;           // guarded by mutex_
  uint64_t ring_version_ = ~uint64_t{0};  // guarded by mutex_
  PullOrder order_;                   // guarded by mutex_; its ring empty: none
  std::minstd_rand shuffle_;  // guarded by mutex_
  std::unordered_map<uint32_t, PushRate> push_rates_;  // by peer address; guarded by mutex_
  std::unordered_map<uint32_t, Contact> contacts_;      // by peer address; guarded by mutex_
  // The last kWalksKept pulls' walks, by serial (walk_serial_ is the last).
  std::vector<std::vector<uint8_t>> walks_;  // guarded by mutex_
  uint64_t walk_serial_ = 0;                 // guarded by mutex_
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tarnwick::host

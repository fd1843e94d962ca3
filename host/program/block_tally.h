// BlockTally: which blocks of its disks this host knows the plug-in's cache
// received, for GET /host/status.
//
// The host cannot look into the plug-in's cache, so it counts what it sees
// pass: per disk, the distinct blocks that its own reads brought in (a read
// that completed successfully and was short enough to go through the cache)
// and the distinct blocks that peers pushed and the plug-in stored. Blocks
// the cache has dropped since (evictions, aging) are not seen, so "held"
// counts what arrived, not what is still there.
//
// Memory is bounded: two bitmaps per disk of the host's own (one bit a block,
// at most kMaxTrackedBlocks blocks a disk; blocks past that are not counted).
// The bytes of stored pushes are summed per disk as the pushes carried them
// (a disk's last block may be short), a block pushed twice twice.
// They are also summed per pusher's IPv4 address, for at most
// kMaxPushSenders addresses a disk; the pushes of any further address, or of
// none known, are summed under address 0.
// Pushes for any other disk, or of an offset that is no block of the disk,
// are counted in one number only. The plug-in's answers to pushes are
// counted per disk by kind (PushAnswer), those for other disks together.
//
// Thread-safe; recording takes no lock but a short one of the disk's for
// the sum per pusher.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/program/host_disks.h"
#include "tarnwick/disk_descriptor.h"

namespace tarnwick::host {

// Reads this long or longer go past the plug-in's cache, straight to the
// data server: they bring no block in.
inline constexpr uint64_t kUncachedReadBytes = 8u << 20;
// 4 TiB of blocks; two bitmaps of 4 MiB.
inline constexpr uint64_t kMaxTrackedBlocks = uint64_t{1} << 25;
// A /24 network's hosts, as many as a ring can name.
inline constexpr size_t kMaxPushSenders = 255;

struct BlockCounts {
  uint64_t read = 0;    // blocks brought in by this host's reads
  uint64_t pushed = 0;  // blocks that peers pushed and the plug-in stored
  uint64_t held = 0;    // blocks in either
};

// How the plug-in answered the pushes of a disk: stored, refused as not the
// disk's bytes (0x80096010), or refused as not decidable yet (0x8000000A).
enum class PushAnswer { kTaken = 0, kBadDigest = 1, kPending = 2 };
inline constexpr size_t kPushAnswerKinds = 3;

struct PushAnswerCounts {
  uint64_t taken = 0;
  uint64_t bad_digest = 0;
  uint64_t pending = 0;
};

// Reads held back for blocks that peers were asked for (miss_puller.h).
struct HeldReadCounts {
  uint64_t held = 0;       // reads held
  uint64_t held_us = 0;    // their waits, summed
  uint64_t max_us = 0;     // the longest wait
  uint64_t timed_out = 0;  // held until the wait's bound passed
};

class BlockTally {
 public:
  // One entry per disk of `disks`, in that order (its key and size).
  explicit BlockTally(const std::vector<HostDisk>& disks);
  BlockTally(const BlockTally&) = delete;
  BlockTally& operator=(const BlockTally&) = delete;

  size_t size() const { return disks_.size(); }

  // A read of `length` bytes at `offset` of disk `disk` completed
  // successfully: every block it touches was fetched whole into the cache.
  void RecordRead(size_t disk, uint64_t offset, uint64_t length);
  // A push of `length` bytes for the disk of `key` at byte `offset` was
  // stored; `sender`: the pusher's IPv4 address as a number, 0 if unknown.
  void RecordPush(const uint8_t (&key)[kDiskKeySize], uint64_t offset, uint64_t length,
                  uint32_t sender = 0);

  // The plug-in answered a push for the disk of `key` with `answer`
  // (counted for every disk of that key, else among the others).
  void RecordPushAnswer(const uint8_t (&key)[kDiskKeySize], PushAnswer answer);

  // A pull message for blocks of disk `disk` went to a peer.
  void RecordPullSent(size_t disk);

  // A read of disk `disk` was held for `waited_us`; `timed_out`: until the
  // bound passed rather than until its blocks came.
  void RecordHeldRead(size_t disk, uint64_t waited_us, bool timed_out);

  BlockCounts CountsOf(size_t disk) const;
  HeldReadCounts HeldOf(size_t disk) const;
  // Pull messages sent for disk `disk`; 0 for a disk not in the tally.
  uint64_t PullsSentOf(size_t disk) const;
  // Bytes of the stored pushes of disk `disk`; 0 for a disk not in the tally.
  uint64_t PushedBytesOf(size_t disk) const;
  // The same by pusher's address, in address order (0 first, if any).
  std::vector<std::pair<uint32_t, uint64_t>> PushedBytesBySenderOf(size_t disk) const;
  PushAnswerCounts AnswersOf(size_t disk) const;
  PushAnswerCounts other_answers() const;
  // Whether the block at byte `offset` of disk `disk` was read or pushed;
  // false for an offset that is not tracked.
  bool Held(size_t disk, uint64_t offset) const;
  // Stored pushes that are no block of a disk in the tally.
  uint64_t other_pushes() const { return other_pushes_.load(std::memory_order_relaxed); }

 private:
  using Bitmap = std::unique_ptr<std::atomic<uint64_t>[]>;
  struct Disk {
    std::array<uint8_t, kDiskKeySize> key{};
    uint64_t blocks = 0;  // tracked, at most kMaxTrackedBlocks
    Bitmap read;
    Bitmap pushed;
  };

  static void Set(const Bitmap& bitmap, uint64_t block);

  using Answers = std::array<std::atomic<uint64_t>, kPushAnswerKinds>;
  static PushAnswerCounts CountsIn(const Answers& answers);

  std::vector<Disk> disks_;
  std::atomic<uint64_t> other_pushes_{0};
  // One per disk of disks_, in order.
  std::unique_ptr<Answers[]> answers_;
  std::unique_ptr<std::atomic<uint64_t>[]> pulls_sent_;
  struct HeldReads {
    std::atomic<uint64_t> held{0};
    std::atomic<uint64_t> held_us{0};
    std::atomic<uint64_t> max_us{0};
    std::atomic<uint64_t> timed_out{0};
  };
  std::unique_ptr<HeldReads[]> held_;
  std::unique_ptr<std::atomic<uint64_t>[]> pushed_bytes_;
  struct BySender {
    mutable std::mutex mutex;
    std::map<uint32_t, uint64_t> bytes;  // guarded by mutex
  };
  std::unique_ptr<BySender[]> by_sender_;
  Answers other_answers_{};
};

}  // namespace tarnwick::host

#include "host/program/block_tally.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/program/pull_message.h"

namespace tarnwick::host {

namespace {

// Rounds up: 64 blocks need 1 word, 65 need 2.
uint64_t Words(uint64_t blocks) { return (blocks + 63) / 64; }

}  // namespace

BlockTally::BlockTally(const std::vector<HostDisk>& disks) {
  disks_.reserve(disks.size());
  for (const HostDisk& source : disks) {
    Disk disk;
    disk.key = source.key;
    disk.blocks = std::min(source.size / kBlockBytes + (source.size % kBlockBytes != 0),
                           kMaxTrackedBlocks);
    // Value-initialised: every bit 0.
    disk.read = Bitmap(new std::atomic<uint64_t>[Words(disk.blocks)]());
    disk.pushed = Bitmap(new std::atomic<uint64_t>[Words(disk.blocks)]());
    disks_.push_back(std::move(disk));
  }
  // Value-initialised: every count 0.
  answers_ = std::unique_ptr<Answers[]>(new Answers[disks_.size()]());
  pulls_sent_ = std::unique_ptr<std::atomic<uint64_t>[]>(new std::atomic<uint64_t>[disks_.size()]());
  held_ = std::unique_ptr<HeldReads[]>(new HeldReads[disks_.size()]());
  pushed_bytes_ =
      std::unique_ptr<std::atomic<uint64_t>[]>(new std::atomic<uint64_t>[disks_.size()]());
  by_sender_ = std::unique_ptr<BySender[]>(new BySender[disks_.size()]);
}

void BlockTally::RecordHeldRead(size_t disk, uint64_t waited_us, bool timed_out) {
  if (disk >= disks_.size()) return;
  HeldReads& held = held_[disk];
  held.held.fetch_add(1, std::memory_order_relaxed);
  held.held_us.fetch_add(waited_us, std::memory_order_relaxed);
  if (timed_out) held.timed_out.fetch_add(1, std::memory_order_relaxed);
  uint64_t longest = held.max_us.load(std::memory_order_relaxed);
  while (waited_us > longest &&
         !held.max_us.compare_exchange_weak(longest, waited_us, std::memory_order_relaxed)) {
  }
}

HeldReadCounts BlockTally::HeldOf(size_t disk) const {
  HeldReadCounts counts;
  if (disk >= disks_.size()) return counts;
  const HeldReads& held = held_[disk];
  counts.held = held.held.load(std::memory_order_relaxed);
  counts.held_us = held.held_us.load(std::memory_order_relaxed);
  counts.max_us = held.max_us.load(std::memory_order_relaxed);
  counts.timed_out = held.timed_out.load(std::memory_order_relaxed);
  return counts;
}

void BlockTally::RecordPullSent(size_t disk) {
  if (disk < disks_.size()) pulls_sent_[disk].fetch_add(1, std::memory_order_relaxed);
}

uint64_t BlockTally::PullsSentOf(size_t disk) const {
  return disk < disks_.size() ? pulls_sent_[disk].load(std::memory_order_relaxed) : 0;
}

uint64_t BlockTally::PushedBytesOf(size_t disk) const {
  return disk < disks_.size() ? pushed_bytes_[disk].load(std::memory_order_relaxed) : 0;
}

std::vector<std::pair<uint32_t, uint64_t>> BlockTally::PushedBytesBySenderOf(size_t disk) const {
  if (disk >= disks_.size()) return {};
  const BySender& by = by_sender_[disk];
  std::lock_guard<std::mutex> lock(by.mutex);
  return {by.bytes.begin(), by.bytes.end()};
}

void BlockTally::Set(const Bitmap& bitmap, uint64_t block) {
  // Setting a set bit changes nothing, so repeated blocks count once. Relaxed order is enough
  // because no other data is published through the bit.
  bitmap[block / 64].fetch_or(uint64_t{1} << (block % 64), std::memory_order_relaxed);
}

void BlockTally::RecordRead(size_t index, uint64_t offset, uint64_t length) {
  if (index >= disks_.size() || length == 0 || length >= kUncachedReadBytes) return;
  const Disk& disk = disks_[index];
  // A 2-byte read at offset kBlockBytes - 1 has first = 0 and last = (kBlockBytes - 1 + 2 - 1) /
  // kBlockBytes = 1, so both blocks are marked.
  const uint64_t first = offset / kBlockBytes;
  // Without offset + length, which could wrap.
  const uint64_t last = first + (offset % kBlockBytes + length - 1) / kBlockBytes;
  // Cut to the tracked blocks; a read starting past them leaves the loop empty.
  const uint64_t end = std::min(last + 1, disk.blocks);
  for (uint64_t block = first; block < end; ++block) Set(disk.read, block);
}

void BlockTally::RecordPush(const uint8_t (&key)[kDiskKeySize], uint64_t offset,
                            uint64_t length, uint32_t sender) {
  bool counted = false;
  if (offset % kBlockBytes == 0) {
    // The plug-in keeps one cache per key, so every disk of that key got it.
    for (size_t i = 0; i < disks_.size(); ++i) {
      const Disk& disk = disks_[i];
      if (offset / kBlockBytes < disk.blocks && std::memcmp(disk.key.data(), key, kDiskKeySize) == 0) {
        Set(disk.pushed, offset / kBlockBytes);
        pushed_bytes_[i].fetch_add(length, std::memory_order_relaxed);
        BySender& by = by_sender_[i];
        std::lock_guard<std::mutex> lock(by.mutex);
        const size_t addresses = by.bytes.size() - by.bytes.count(0);
        const uint32_t counted_as =
            addresses < kMaxPushSenders || by.bytes.count(sender) != 0 ? sender : 0;
        by.bytes[counted_as] += length;
        counted = true;
      }
    }
  }
  if (!counted) other_pushes_.fetch_add(1, std::memory_order_relaxed);
}

void BlockTally::RecordPushAnswer(const uint8_t (&key)[kDiskKeySize], PushAnswer answer) {
  const size_t kind = static_cast<size_t>(answer);
  bool counted = false;
  for (size_t i = 0; i < disks_.size(); ++i) {
    if (std::memcmp(disks_[i].key.data(), key, kDiskKeySize) == 0) {
      answers_[i][kind].fetch_add(1, std::memory_order_relaxed);
      counted = true;
    }
  }
  if (!counted) other_answers_[kind].fetch_add(1, std::memory_order_relaxed);
}

PushAnswerCounts BlockTally::CountsIn(const Answers& answers) {
  PushAnswerCounts counts;
  counts.taken = answers[0].load(std::memory_order_relaxed);
  counts.bad_digest = answers[1].load(std::memory_order_relaxed);
  counts.pending = answers[2].load(std::memory_order_relaxed);
  return counts;
}

PushAnswerCounts BlockTally::AnswersOf(size_t disk) const {
  return disk < disks_.size() ? CountsIn(answers_[disk]) : PushAnswerCounts();
}

PushAnswerCounts BlockTally::other_answers() const { return CountsIn(other_answers_); }

bool BlockTally::Held(size_t index, uint64_t offset) const {
  if (index >= disks_.size() || offset % kBlockBytes != 0) return false;
  const Disk& disk = disks_[index];
  const uint64_t block = offset / kBlockBytes;
  if (block >= disk.blocks) return false;
  const uint64_t bit = uint64_t{1} << (block % 64);
  return ((disk.read[block / 64].load(std::memory_order_relaxed) |
           disk.pushed[block / 64].load(std::memory_order_relaxed)) &
          bit) != 0;
}

BlockCounts BlockTally::CountsOf(size_t index) const {
  BlockCounts counts;
  if (index >= disks_.size()) return counts;
  const Disk& disk = disks_[index];
  // Recording may go on meanwhile, so the totals are no snapshot of one moment. held uses the same
  // loaded words as the other two: read 0b011 and pushed 0b110 give 2, 2 and 3.
  for (uint64_t word = 0; word < Words(disk.blocks); ++word) {
    const uint64_t read = disk.read[word].load(std::memory_order_relaxed);
    const uint64_t pushed = disk.pushed[word].load(std::memory_order_relaxed);
    counts.read += std::popcount(read);
    counts.pushed += std::popcount(pushed);
    counts.held += std::popcount(read | pushed);
  }
  return counts;
}

}  // namespace tarnwick::host

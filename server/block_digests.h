// The SHA-256 of every 128 KiB block of every disk, for GET /api/digests.
//
// The digests of a disk are computed once, after the server has started
// listening, by a few threads of their own (never the I/O threads), which
// share the disks' chunks of 64 blocks in command-line order. The last block
// of a disk is hashed over its own, shorter length. Progress goes to standard
// error: a line at every tenth of a disk and one when it is ready.
//
// Memory: 32 bytes a block, plus one state byte a chunk; the read buffer of
// each thread (1 MiB, mapped apart from the heap) lives while it hashes.
//
// Thread-safe: `Copy` may run on any thread while the digests are computed;
// it reports a range ready only when every chunk it covers has been hashed,
// and then copies digests that no thread writes again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/disk_catalogue.h"

namespace tarnwick::server {

inline constexpr uint64_t kDigestBlockSize = 131072;
inline constexpr uint32_t kDigestSize = 32;
inline constexpr uint32_t kMaxDigestCount = 65536;

struct DigestSettings {
  unsigned threads = 0;   // 0: one per core, at most 4
  uint32_t delay_ms = 0;  // test knob: every chunk waits this long before it is hashed
};

class BlockDigests {
 public:
  enum class Range { kReady, kNotReady, kFailed };

  BlockDigests(const DiskCatalogue& catalogue, DigestSettings settings);
  // Stops the threads (a chunk being hashed is left unfinished) and joins them.
  ~BlockDigests();
  BlockDigests(const BlockDigests&) = delete;
  BlockDigests& operator=(const BlockDigests&) = delete;

  // Starts the hashing threads. Called once.
  void Start();

  // Number of blocks of the disk at this catalogue index.
  uint64_t BlockCount(size_t disk_index) const;

  // For blocks `first` to `first + count - 1` of that disk (the caller has
  // checked that they exist): kReady with their digests, 32 bytes each,
  // appended to `*out`; kNotReady with a number of seconds worth waiting in
  // `*retry_after` (1 to 60); kFailed when a block of the range could not be
  // read from its image.
  Range Copy(size_t disk_index, uint64_t first, uint32_t count, std::string* out,
             unsigned* retry_after) const;

 private:
  enum ChunkState : uint8_t { kPending, kDone, kBroken };

  struct DiskDigests {
    const Disk* disk = nullptr;
    uint64_t blocks = 0;
    uint64_t chunks = 0;
    uint64_t first_work = 0;  // the global work number of its chunk 0
    std::unique_ptr<uint8_t[]> digests;
    std::unique_ptr<std::atomic<uint8_t>[]> chunk_state;
    std::atomic<uint64_t> blocks_done{0};
    std::atomic<uint64_t> blocks_broken{0};
  };

  void Work();
  // Hashes one chunk; false when its image could not be read.
  bool HashChunk(DiskDigests& disk, uint64_t chunk, uint8_t* buffer);
  void NoteProgress(DiskDigests& disk, uint64_t blocks, bool broken);
  // Waits up to `delay`; false when the server is stopping.
  bool Pause(std::chrono::milliseconds delay);

  const DigestSettings settings_;
  std::vector<std::unique_ptr<DiskDigests>> disks_;
  uint64_t total_work_ = 0;
  std::atomic<uint64_t> next_work_{0};
  std::atomic<uint64_t> work_done_{0};
  std::chrono::steady_clock::time_point started_;
  std::vector<std::thread> threads_;

  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  std::atomic<bool> stop_{false};
};

}  // namespace tarnwick::server

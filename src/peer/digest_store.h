// DigestStore: the SHA-256 of disk blocks as the data server gives them, for
// checking pushed blocks, fetched on demand in fixed ranges.
//
// A range is kDigestRangeBlocks consecutive blocks of one disk (16 KiB of
// digests for 64 MiB of disk; the disk's last range ends at its last block).
// Find asks for one block's digest: when its range is in, the digest is
// copied out (kKnown); otherwise the range is fetched, asynchronously on the
// I/O context, with GET /api/digests?key=&first=&count= to the data server,
// and the caller hears kPending (nothing waits for the fetch). At most
// kDigestFetchesInFlight fetches run at once; a block whose range is not in
// and cannot be fetched now is pending as well. Past the middle of a range,
// Find also fetches the next one (peers push mostly in order), and Prefetch
// fetches a range ahead of any push (a disk the host has just opened). A fetch that does not answer
// 200 with exactly 32 bytes per block of the range (short, long, garbage,
// 5xx, 503 with Retry-After, a time-out, no connection) keeps nothing; its
// range is fetched again on demand after the Retry-After time, or after
// `server_retry_ms`.
//
// Memory: the ranges kept, their digests plus a fixed charge per range, stay
// within the budget given (PeerOptions::digest_budget, 16 MiB by default, the
// plug-in's own beside the block cache); the least recently used range goes
// first. Only disks the host has opened are ever asked for (pushes for other
// disks are refused before they get here), so the budget goes to them alone.
//
// Stop cancels the fetches in flight; later Finds start none. Thread-safe:
// one lock, never held across a fetch or a hash. Shared by the plug-in object
// and the fetches in flight.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "peer/http_get.h"
#include "peer/peer_options.h"
#include "peer/server_answers.h"
#include "platform/critical_section.h"
#include "platform/thread_annotations.h"

namespace tarnwick::peer {

inline constexpr uint32_t kDigestRangeBlocks = 512;
inline constexpr uint32_t kDigestFetchesInFlight = 4;
// What a range costs beyond its digests: its map entry and list node.
inline constexpr uint64_t kDigestRangeCharge = 128;

class DigestStore final : public std::enable_shared_from_this<DigestStore> {
 public:
  enum class Lookup { kKnown, kPending };

  DigestStore(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server,
              const PeerOptions& options);
  DigestStore(const DigestStore&) = delete;
  DigestStore& operator=(const DigestStore&) = delete;

  // Block `block` of the disk `key` whose size (by the server) is
  // `disk_size`; `block` lies inside the disk. Writes the digest to `out`
  // when known.
  Lookup Find(const uint8_t* key, uint64_t disk_size, uint64_t block, uint8_t out[kDigestSize]);

  // Fetches the range of `block` unless it is in, under way or waiting for
  // its retry time, and the cap allows; nothing waits for it.
  void Prefetch(const uint8_t* key, uint64_t disk_size, uint64_t block);

  // Takes `body` as the answer of a fetch of the range of `block` would be
  // taken (200, exactly 32 bytes per block of the range), without any
  // exchange; false, keeping nothing, when it is not whole. For a store that
  // is filled by hand (the fuzzer's).
  bool Accept(const uint8_t* key, uint64_t disk_size, uint64_t block, std::string_view body);

  // Forgets every range (the server may have changed).
  void Clear();
  void Stop();

  uint64_t bytes();
  uint32_t fetches_in_flight();
  // Fetches whose answer was refused (for tests and the status page).
  uint64_t refused_answers() const { return refused_answers_.load(); }

 private:
  using RangeKey = std::pair<std::array<uint8_t, kDiskKeySize>, uint64_t>;
  struct Range {
    bool ready = false;
    uint32_t count = 0;
    std::string digests;    // count x 32 bytes once ready
    uint64_t retry_at = 0;  // tick count before which a failed range is not asked again
    uint64_t generation = 0;
    std::shared_ptr<http_get> fetch;
    std::list<RangeKey>::iterator used;  // place in used_ while ready
  };

  static RangeKey MakeKey(const uint8_t* key, uint64_t index);
  // The fetch of range `index` to be started, or null (see Prefetch).
  std::shared_ptr<http_get> StartFetch(const uint8_t* key, uint64_t index, uint64_t blocks)
      TW_REQUIRES(lock_);
  void OnFetched(const RangeKey& key, uint64_t generation, const boost::system::error_code& error,
                 unsigned status, const std::string& body, unsigned retry_after);
  void Trim() TW_REQUIRES(lock_);

  boost::asio::io_context& io_;
  const boost::asio::ip::tcp::endpoint server_;
  const PeerOptions options_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> refused_answers_{0};

  platform::CriticalSection lock_;
  std::map<RangeKey, Range> ranges_ TW_GUARDED_BY(lock_);
  // Ready ranges, most recently used first.
  std::list<RangeKey> used_ TW_GUARDED_BY(lock_);
  uint64_t bytes_ TW_GUARDED_BY(lock_) = 0;
  uint32_t in_flight_ TW_GUARDED_BY(lock_) = 0;
  uint64_t generation_ TW_GUARDED_BY(lock_) = 0;
};

}  // namespace tarnwick::peer

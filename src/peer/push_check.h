// PushChecks: a pushed block is stored only when the data server vouches for
// its bytes, wherever the server can vouch.
//
// Check decides on one parsed push, on the calling thread (the HTTP
// handler's), before any provider is looked up or created:
//   server vouching unknown (no proof yet)      kPending
//   server without the digest route             kUnverified: taken as
//                                               before, one log line per disk
//   server vouches, and
//     the host has not opened the disk          kRefused
//     the server does not list the disk         kRefused
//     offset off the 128 KiB grid, or the
//     block past the disk's end (server's size) kRefused
//     the block's digest not in yet             kPending (its range is
//                                               fetched; the push is not held)
//     SHA-256 of the pushed bytes differs       kRefused
//     equal                                     kVerified
// The pushed bytes hashed are exactly those StoreBlock copies (the data
// field, `length` bytes), outside every lock, so pushes hash in parallel.
// The answer codes are kStatusBadDigest (refused) and kStatusPushPending.
//
// Refusals are logged at most once a minute per disk, with their count since
// the last line, the disk and the last offset. Thread-safe.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "peer/digest_store.h"
#include "peer/peer_options.h"
#include "peer/push_body.h"
#include "peer/server_answers.h"
#include "peer/server_vouching.h"
#include "platform/critical_section.h"
#include "platform/thread_annotations.h"
#include "tarnwick/status.h"

namespace tarnwick::log {
class Logger;
}

namespace tarnwick::peer {

// TRUST_E_BAD_DIGEST: the bytes are not the disk's, or the offset is refused.
inline constexpr Status kStatusBadDigest = static_cast<Status>(0x80096010);
// E_PENDING: the server's digest (or whether it vouches) is not known yet.
inline constexpr Status kStatusPushPending = static_cast<Status>(0x8000000A);

enum class PushVerdict { kUnverified, kVerified, kRefused, kPending };

// Refusals logged per disk; beyond this many disks they share one count.
inline constexpr size_t kRefusalDisksTracked = 256;
inline constexpr uint64_t kRefusalLogIntervalMs = 60000;
// Disks named in "unverified" lines; later ones are not named again.
inline constexpr size_t kUnverifiedDisksLogged = 1024;
// Opened disks whose first digests are fetched ahead.
inline constexpr size_t kOpenedDisksPrefetched = 4096;

class PushChecks {
 public:
  PushChecks(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server,
             const PeerOptions& options, log::Logger& logger);
  PushChecks(const PushChecks&) = delete;
  PushChecks& operator=(const PushChecks&) = delete;

  // A tunnel connection is made: ask the server again.
  void Probe() { vouching_->Probe(); }
  // Cancels every exchange with the server; no more start.
  void Stop();

  // `vouching` is what vouching() gave before the host's opening of the
  // disk was looked up; `host_opened`: the host itself opened it.
  PushVerdict Check(const PushBody& push, Vouching vouching, bool host_opened);
  // The host opened the disk `key`: its first digests are fetched ahead of
  // any push, now or once the server is known to vouch.
  void DiskOpened(const uint8_t* key);
  // Records a refusal or pending answer with `code` for the log.
  void NoteRefusal(const uint8_t* key, uint64_t offset, Status code);

  Vouching vouching() const { return vouching_->state(); }
  ServerVouching& server() { return *vouching_; }
  DigestStore& digests() { return *digests_; }

 private:
  struct Tally {
    uint64_t count = 0;
    uint64_t last_offset = 0;
    Status last_code = 0;
    uint64_t logged_at = 0;
    bool logged = false;
  };
  using Key = std::array<uint8_t, kDiskKeySize>;

  void NoteUnverified(const uint8_t* key);
  void PrefetchOpened(const Key& key);
  void OnVouches();

  log::Logger& logger_;
  std::shared_ptr<ServerVouching> vouching_;
  std::shared_ptr<DigestStore> digests_;

  platform::CriticalSection lock_;
  std::map<Key, Tally> refusals_ TW_GUARDED_BY(lock_);
  Tally other_refusals_ TW_GUARDED_BY(lock_);
  std::set<Key> unverified_ TW_GUARDED_BY(lock_);
  std::set<Key> opened_ TW_GUARDED_BY(lock_);
};

}  // namespace tarnwick::peer

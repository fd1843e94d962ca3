#include "peer/digest_store.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace tarnwick::peer {

namespace net = boost::asio;

namespace {

constexpr uint64_t kBlockBytes = 131072;

}  // namespace

DigestStore::DigestStore(net::io_context& io, const net::ip::tcp::endpoint& server,
                         const PeerOptions& options)
    : io_(io), server_(server), options_(options) {}

DigestStore::Lookup DigestStore::Find(const uint8_t* key, uint64_t disk_size, uint64_t block,
                                      uint8_t out[kDigestSize]) {
  const uint64_t blocks = (disk_size + kBlockBytes - 1) / kBlockBytes;
  if (block >= blocks) return Lookup::kPending;  // the caller checks the end first
  const uint64_t index = block / kDigestRangeBlocks;
  const uint64_t first = index * kDigestRangeBlocks;

  std::shared_ptr<http_get> fetch;
  Lookup lookup = Lookup::kPending;
  {
    platform::CriticalSectionLock hold(lock_);
    auto it = ranges_.find(MakeKey(key, index));
    if (it != ranges_.end() && it->second.ready) {
      Range& range = it->second;
      std::memcpy(out, range.digests.data() + (block - first) * kDigestSize, kDigestSize);
      used_.splice(used_.begin(), used_, range.used);
      lookup = Lookup::kKnown;
      // Peers push a disk's blocks mostly in order: past the middle of a
      // range the next one is fetched, so that its first pushes find it in.
      if (block - first >= kDigestRangeBlocks / 2 && first + kDigestRangeBlocks < blocks) {
        fetch = StartFetch(key, index + 1, blocks);
      }
    } else {
      fetch = StartFetch(key, index, blocks);
    }
  }
  if (fetch) fetch->Start();
  return lookup;
}

void DigestStore::Prefetch(const uint8_t* key, uint64_t disk_size, uint64_t block) {
  const uint64_t blocks = (disk_size + kBlockBytes - 1) / kBlockBytes;
  if (block >= blocks) return;
  std::shared_ptr<http_get> fetch;
  {
    platform::CriticalSectionLock hold(lock_);
    fetch = StartFetch(key, block / kDigestRangeBlocks, blocks);
  }
  if (fetch) fetch->Start();
}

DigestStore::RangeKey DigestStore::MakeKey(const uint8_t* key, uint64_t index) {
  RangeKey range_key;
  std::memcpy(range_key.first.data(), key, kDiskKeySize);
  range_key.second = index;
  return range_key;
}

std::shared_ptr<http_get> DigestStore::StartFetch(const uint8_t* key, uint64_t index,
                                                  uint64_t blocks) {
  if (stopped_.load()) return nullptr;
  const RangeKey range_key = MakeKey(key, index);
  auto it = ranges_.find(range_key);
  if (it != ranges_.end()) {
    const Range& range = it->second;
    if (range.ready || range.fetch || platform::TickCount64() < range.retry_at) return nullptr;
  }
  if (in_flight_ >= kDigestFetchesInFlight) return nullptr;

  const uint64_t first = index * kDigestRangeBlocks;
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(kDigestRangeBlocks, blocks - first));
  char hex[2 * kDiskKeySize];
  FormatKeyHex(key, hex);
  char target[160];
  std::snprintf(target, sizeof target, "/api/digests?key=%.40s&first=%llu&count=%u", hex,
                static_cast<unsigned long long>(first), count);
  Range& range = ranges_[range_key];
  range.count = count;
  range.generation = ++generation_;
  ++in_flight_;
  range.fetch =
      http_get::Create(io_, server_, target,
                       HttpGetLimits{std::chrono::milliseconds(options_.server_connect_limit_ms),
                                     std::chrono::milliseconds(options_.server_answer_limit_ms),
                                     // Room to see that a long answer is long.
                                     uint64_t{count} * kDigestSize + kDigestSize},
                       // Weak: the store holds the exchange (see ServerVouching::Launch).
                       [weak = weak_from_this(), range_key, generation = range.generation](
                           const boost::system::error_code& error, unsigned status,
                           std::string body, unsigned retry_after) {
                         if (std::shared_ptr<DigestStore> self = weak.lock()) {
                           self->OnFetched(range_key, generation, error, status, body, retry_after);
                         }
                       });
  return range.fetch;
}

void DigestStore::OnFetched(const RangeKey& key, uint64_t generation,
                            const boost::system::error_code& error, unsigned status,
                            const std::string& body, unsigned retry_after) {
  platform::CriticalSectionLock hold(lock_);
  --in_flight_;
  auto it = ranges_.find(key);
  if (it == ranges_.end() || it->second.generation != generation) return;  // cleared meanwhile
  Range& range = it->second;
  range.fetch.reset();
  if (error || !DigestAnswerOk(status, body, range.count)) {
    if (!error || error == boost::beast::http::error::body_limit) refused_answers_.fetch_add(1);
    const uint64_t pause =
        status == 503 && retry_after != 0 ? uint64_t{retry_after} * 1000 : options_.server_retry_ms;
    range.retry_at = platform::TickCount64() + pause;
    return;
  }
  range.ready = true;
  range.digests = body;
  used_.push_front(key);
  range.used = used_.begin();
  bytes_ += range.digests.size() + kDigestRangeCharge;
  Trim();
}

bool DigestStore::Accept(const uint8_t* key, uint64_t disk_size, uint64_t block,
                         std::string_view body) {
  const uint64_t blocks = (disk_size + kBlockBytes - 1) / kBlockBytes;
  if (block >= blocks) return false;
  const uint64_t index = block / kDigestRangeBlocks;
  const uint64_t first = index * kDigestRangeBlocks;
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(kDigestRangeBlocks, blocks - first));
  if (!DigestAnswerOk(200, body, count)) return false;
  platform::CriticalSectionLock hold(lock_);
  const RangeKey range_key = MakeKey(key, index);
  Range& range = ranges_[range_key];
  // A fetch under way for the range is left to end; its answer is not taken.
  if (range.fetch) range.generation = ++generation_;
  if (range.ready) {
    used_.erase(range.used);
    bytes_ -= range.digests.size() + kDigestRangeCharge;
  }
  range.count = count;
  range.ready = true;
  range.digests.assign(body.data(), body.size());
  used_.push_front(range_key);
  range.used = used_.begin();
  bytes_ += range.digests.size() + kDigestRangeCharge;
  Trim();
  return true;
}

void DigestStore::Trim() {
  while (bytes_ > options_.digest_budget && !used_.empty()) {
    auto it = ranges_.find(used_.back());
    used_.pop_back();
    bytes_ -= it->second.digests.size() + kDigestRangeCharge;
    ranges_.erase(it);
  }
}

void DigestStore::Clear() {
  std::vector<std::shared_ptr<http_get>> fetches;
  {
    platform::CriticalSectionLock hold(lock_);
    for (auto& [key, range] : ranges_) {
      if (range.fetch) fetches.push_back(range.fetch);
    }
    ranges_.clear();
    used_.clear();
    bytes_ = 0;
  }
  for (const auto& fetch : fetches) fetch->Cancel();
}

void DigestStore::Stop() {
  stopped_.store(true);
  Clear();
}

uint64_t DigestStore::bytes() {
  platform::CriticalSectionLock hold(lock_);
  return bytes_;
}

uint32_t DigestStore::fetches_in_flight() {
  platform::CriticalSectionLock hold(lock_);
  return in_flight_;
}

}  // namespace tarnwick::peer

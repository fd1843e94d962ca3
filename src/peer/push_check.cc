#include "peer/push_check.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "cache/reply_log.h"
#include "log/logger.h"
#include "log/messages.h"
#include "platform/clock.h"
#include "platform/sha256.h"
#include "tarnwick/disk_descriptor.h"

namespace tarnwick::peer {

namespace {

constexpr uint64_t kBlockBytes = 131072;

const uint8_t* KeyOf(const PushBody& push) {
  return push.descriptor + offsetof(DiskDescriptor, disk_key);
}

}  // namespace

PushChecks::PushChecks(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& server,
                       const PeerOptions& options, log::Logger& logger)
    : logger_(logger),
      // Runs on an I/O thread, which the teardown ends before this object.
      vouching_(
          std::make_shared<ServerVouching>(io, server, options, logger, [this] { OnVouches(); })),
      digests_(std::make_shared<DigestStore>(io, server, options)) {}

void PushChecks::Stop() {
  vouching_->Stop();
  digests_->Stop();
}

PushVerdict PushChecks::Check(const PushBody& push, Vouching vouching, bool host_opened) {
  const uint8_t* key = KeyOf(push);
  switch (vouching) {
    case Vouching::kUnknown:
      return PushVerdict::kPending;
    case Vouching::kNoRoute:
      NoteUnverified(key);
      return PushVerdict::kUnverified;
    case Vouching::kVouches:
      break;
  }
  if (!host_opened) return PushVerdict::kRefused;
  uint64_t disk_size = 0;
  if (!vouching_->DiskSize(key, &disk_size)) return PushVerdict::kRefused;
  if (push.offset % kBlockBytes != 0 || push.offset >= disk_size) return PushVerdict::kRefused;

  uint8_t expected[kDigestSize];
  if (digests_->Find(key, disk_size, push.offset / kBlockBytes, expected) !=
      DigestStore::Lookup::kKnown) {
    return PushVerdict::kPending;
  }
  uint8_t actual[kDigestSize];
  if (platform::Sha256(push.data, push.length, actual) != 0) return PushVerdict::kPending;
  return std::memcmp(actual, expected, kDigestSize) == 0 ? PushVerdict::kVerified
                                                         : PushVerdict::kRefused;
}

void PushChecks::DiskOpened(const uint8_t* key) {
  Key opened;
  std::memcpy(opened.data(), key, kDiskKeySize);
  {
    platform::CriticalSectionLock hold(lock_);
    if (opened_.size() >= kOpenedDisksPrefetched || !opened_.insert(opened).second) return;
  }
  if (vouching_->state() == Vouching::kVouches) PrefetchOpened(opened);
}

void PushChecks::OnVouches() {
  std::vector<Key> opened;
  {
    platform::CriticalSectionLock hold(lock_);
    opened.assign(opened_.begin(), opened_.end());
  }
  for (const Key& key : opened) PrefetchOpened(key);
}

void PushChecks::PrefetchOpened(const Key& key) {
  uint64_t size = 0;
  if (vouching_->DiskSize(key.data(), &size)) digests_->Prefetch(key.data(), size, 0);
}

void PushChecks::NoteRefusal(const uint8_t* key, uint64_t offset, Status code) {
  Key wanted;
  std::memcpy(wanted.data(), key, kDiskKeySize);
  const uint64_t now = platform::TickCount64();
  uint64_t count = 0;
  {
    platform::CriticalSectionLock hold(lock_);
    auto it = refusals_.find(wanted);
    Tally* tally = nullptr;
    if (it != refusals_.end()) {
      tally = &it->second;
    } else if (refusals_.size() < kRefusalDisksTracked) {
      tally = &refusals_[wanted];
    } else {
      tally = &other_refusals_;
    }
    ++tally->count;
    tally->last_offset = offset;
    tally->last_code = code;
    if (tally->logged && now - tally->logged_at < kRefusalLogIntervalMs) return;
    tally->logged = true;
    tally->logged_at = now;
    count = tally->count;
    tally->count = 0;
  }
  logger_.Print(log::kLevelWarn, log::msg::kPeerPushRefused, static_cast<unsigned long long>(count),
                static_cast<unsigned>(code), cache::DiskKeyHex(key).c_str(),
                static_cast<unsigned long long>(offset));
}

void PushChecks::NoteUnverified(const uint8_t* key) {
  Key wanted;
  std::memcpy(wanted.data(), key, kDiskKeySize);
  {
    platform::CriticalSectionLock hold(lock_);
    if (unverified_.size() >= kUnverifiedDisksLogged || !unverified_.insert(wanted).second) return;
  }
  logger_.Print(log::kLevelWarn, log::msg::kPeerPushUnverified, cache::DiskKeyHex(key).c_str());
}

}  // namespace tarnwick::peer

#include "peer/server_vouching.h"

#include <boost/asio/post.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "log/messages.h"

namespace tarnwick::peer {

namespace net = boost::asio;

namespace {

// The probe's answer is an error text; a disk list of a few thousand disks
// is well under this.
constexpr uint64_t kProbeBodyLimit = 64 * 1024;
constexpr uint64_t kDiskListBodyLimit = 4 * 1024 * 1024;

}  // namespace

HttpGetLimits ServerQueryLimits(const PeerOptions& options, uint64_t body_limit) {
  return HttpGetLimits{std::chrono::milliseconds(options.server_connect_limit_ms),
                       std::chrono::milliseconds(options.server_answer_limit_ms), body_limit};
}

ServerVouching::ServerVouching(net::io_context& io, const net::ip::tcp::endpoint& server,
                               const PeerOptions& options, log::Logger& logger,
                               std::function<void()> on_vouches)
    : io_(io),
      server_(server),
      options_(options),
      logger_(logger),
      on_vouches_(std::move(on_vouches)),
      strand_(net::make_strand(io)),
      retry_(strand_) {}

void ServerVouching::Probe() {
  if (stopped_.load()) return;
  net::post(strand_, [self = shared_from_this()] {
    if (self->probing_) {
      self->again_ = true;
      return;
    }
    self->StartProbe();
  });
}

void ServerVouching::Stop() {
  stopped_.store(true);
  net::post(strand_, [self = shared_from_this()] {
    self->retry_.cancel();
    if (self->in_flight_) self->in_flight_->Cancel();
  });
}

bool ServerVouching::DiskSize(const uint8_t* key, uint64_t* size) {
  std::array<uint8_t, kDiskKeySize> wanted;
  std::memcpy(wanted.data(), key, kDiskKeySize);
  platform::SharedLock lock(disks_lock_);
  const auto it = disks_.find(wanted);
  if (it == disks_.end()) return false;
  *size = it->second;
  return true;
}

std::vector<ServedDisk> ServerVouching::disks() {
  std::vector<ServedDisk> disks;
  platform::SharedLock lock(disks_lock_);
  for (const auto& [key, size] : disks_) disks.push_back(ServedDisk{key, size});
  return disks;
}

void ServerVouching::Launch(const std::string& target, uint64_t body_limit,
                            http_get::Completion completion) {
  // The exchange holds only a weak reference: this object holds the exchange,
  // and a strong one would keep both alive when the I/O context ends first.
  in_flight_ = http_get::Create(io_, server_, target, ServerQueryLimits(options_, body_limit),
                                [weak = weak_from_this(), completion = std::move(completion)](
                                    const boost::system::error_code& error, unsigned status,
                                    std::string body, unsigned retry_after) {
                                  std::shared_ptr<ServerVouching> self = weak.lock();
                                  if (!self) return;
                                  // Back onto the strand that owns the state.
                                  net::post(self->strand_, [self, completion, error, status,
                                                            body = std::move(body), retry_after] {
                                    self->in_flight_.reset();
                                    completion(error, status, body, retry_after);
                                  });
                                });
  in_flight_->Start();
}

void ServerVouching::StartProbe() {
  if (stopped_.load()) return;
  probing_ = true;
  again_ = false;
  retry_.cancel();
  Launch("/api/digests", kProbeBodyLimit,
         [this](const boost::system::error_code& error, unsigned status, const std::string&,
                unsigned) { OnProbe(error, status); });
}

void ServerVouching::OnProbe(const boost::system::error_code& error, unsigned status) {
  if (!error && status == 400) {
    Launch("/api/disks", kDiskListBodyLimit,
           [this](const boost::system::error_code& error, unsigned status, const std::string& body,
                  unsigned) { OnDisks(error, status, body); });
    return;
  }
  if (!error && (status == 404 || status == 405)) {
    Settle(Vouching::kNoRoute);
    return;
  }
  Settle(Vouching::kUnknown);
}

void ServerVouching::OnDisks(const boost::system::error_code& error, unsigned status,
                             const std::string& body) {
  std::vector<ServedDisk> disks;
  if (error || status != 200 || !ParseDiskList(body, &disks)) {
    Settle(Vouching::kUnknown);
    return;
  }
  {
    platform::ExclusiveLock lock(disks_lock_);
    disks_.clear();
    for (const ServedDisk& disk : disks) disks_[disk.key] = disk.size;
  }
  Settle(Vouching::kVouches);
}

void ServerVouching::AssumeVouches(const std::vector<ServedDisk>& disks) {
  {
    platform::ExclusiveLock lock(disks_lock_);
    disks_.clear();
    for (const ServedDisk& disk : disks) disks_[disk.key] = disk.size;
  }
  state_.store(Vouching::kVouches, std::memory_order_release);
}

void ServerVouching::Settle(Vouching state) {
  probing_ = false;
  answers_.fetch_add(1);
  const Vouching before = state_.exchange(state, std::memory_order_acq_rel);
  if (before != state) {
    const char* text = state == Vouching::kVouches   ? "vouches"
                       : state == Vouching::kNoRoute ? "no digests"
                                                     : "unknown";
    logger_.Print(log::kLevelInfo, log::msg::kPeerServerVouching,
                  server_.address().to_string().c_str(), server_.port(), text);
  }
  if (stopped_.load()) return;
  if (state == Vouching::kVouches && on_vouches_) on_vouches_();
  if (again_) {
    StartProbe();
    return;
  }
  if (state == Vouching::kUnknown) {
    retry_.expires_after(std::chrono::milliseconds(options_.server_retry_ms));
    retry_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error || self->probing_) return;
      self->StartProbe();
    });
  }
}

}  // namespace tarnwick::peer

#include "host/program/miss_puller.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "host/program/dotted_address.h"

namespace tarnwick::host {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;

// While reads are held, how often their blocks are looked at again: a block
// can also arrive by another read of it, which tells nobody.
constexpr std::chrono::milliseconds kHeldLook{10};
constexpr std::chrono::seconds kPruneEvery{1};


}  // namespace

uint64_t WindowStripe(uint32_t requester, uint64_t stripes) {
  // By the last dotted part, as the ring names its peers: PCs numbered in
  // a row, as a café's are, take the stripes in turn.
  return stripes <= 1 ? 0 : (requester & 0xFFu) % stripes;
}

class MissPuller::Gate final : public nbd::ReadGate {
 public:
  Gate(MissPuller* puller, size_t disk) : puller_(puller), disk_(disk) {}
  nbd::GateDecision Admit(uint64_t offset, uint32_t length, nbd::HeldRead* held) override {
    return puller_->Admit(disk_, offset, length, held);
  }

 private:
  MissPuller* const puller_;
  const size_t disk_;
};

MissPuller::MissPuller(const std::vector<HostDisk>& disks, BlockTally* tally,
                       const PeerList* peers, const DemandTimes* times, MissPullSettings settings)
    : host_disks_(disks),
      tally_(tally),
      peers_(peers),
      times_(times),
      settings_(settings),
      shuffle_(std::random_device{}()),
      walks_(kWalksKept),
      socket_(io_) {
  for (size_t i = 0; i < disks.size(); ++i) {
    gates_.push_back(std::make_unique<Gate>(this, i));
    Disk disk;
    disk.key = disks[i].key;
    disk.blocks = std::min(disks[i].size / kBlockBytes + (disks[i].size % kBlockBytes != 0),
                           kMaxTrackedBlocks);
    disks_.push_back(std::move(disk));
  }
  boost::system::error_code error;
  socket_.open(udp::v4(), error);
  if (error) std::fprintf(stderr, "tarnwick-host: no UDP socket for pulls: %s\n", error.message().c_str());
  // Bound at once, so that the peers' answers can be read before any pull.
  if (!error) socket_.bind(udp::endpoint(udp::v4(), 0), error);
  if (!error) socket_.non_blocking(true, error);
  thread_ = std::thread([this] { Run(); });
}

MissPuller::~MissPuller() { Stop(); }

nbd::ReadGate* MissPuller::gate(size_t disk) { return gates_.at(disk).get(); }

void MissPuller::SetPushPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  push_port_ = port;
}

void MissPuller::Stop() {
  std::vector<Release> releases;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < disks_.size(); ++i) CollectLocked(i, now, true, &releases);
  }
  wake_.notify_all();
  for (const Release& release : releases) release.read->Release(release.read_ahead);
  if (thread_.joinable()) thread_.join();
}

void MissPuller::RefreshRingLocked() {
  const uint64_t version = peers_->version();
  if (version == ring_version_) return;
  ring_version_ = version;
  const std::vector<uint8_t> before = order_.ring;
  const uint32_t requester_before = order_.requester;
  order_.ring.clear();
  const std::shared_ptr<const std::vector<uint32_t>> peers = peers_->Snapshot();
  if (!peers->empty()) {
    // The local address of a socket connected towards the first peer is
    // the one the route to the café leaves from: where pushes must go.
    udp::socket probe(io_);
    boost::system::error_code error;
    probe.open(udp::v4(), error);
    if (!error) probe.connect(udp::endpoint(address_v4(peers->front()), settings_.peer_port), error);
    udp::endpoint local;
    if (!error) local = probe.local_endpoint(error);
    if (!error && local.address().is_v4()) {
      const uint32_t requester = local.address().to_v4().to_uint();
      // What peers of another network pushed says nothing about this one's.
      if ((requester >> 8) != (requester_before >> 8)) {
        push_rates_.clear();
        contacts_.clear();
        walk_serial_ += kWalksKept;  // the walks kept name the old network's peers
      }
      order_.requester = requester;
      std::string named;
      for (uint32_t peer : *peers) {
        if ((peer >> 8) != (requester >> 8) || peer == requester) continue;
        if (order_.ring.size() == kPullMaxPeers) break;
        order_.ring.push_back(static_cast<uint8_t>(peer & 0xFF));
        named += (named.empty() ? "" : ", ") + DottedV4(peer);
      }
      if (order_.ring != before || requester != requester_before) {
        if (order_.ring.empty()) {
          std::fprintf(stderr, "tarnwick-host: no peer shares the /24 network of %s: misses are not pulled\n",
                       DottedV4(requester).c_str());
        } else {
          std::fprintf(stderr, "tarnwick-host: misses are pulled from the ring of %s: %s\n",
                       DottedV4(requester).c_str(), named.c_str());
        }
      }
      return;
    }
    std::fprintf(stderr, "tarnwick-host: no route to peer %s: misses are not pulled\n",
                 DottedV4(peers->front()).c_str());
    return;
  }
  if (!before.empty()) std::fprintf(stderr, "tarnwick-host: no peers left: misses are not pulled\n");
}

bool MissPuller::OnItsWayLocked(const Disk& disk, uint64_t block, Clock::time_point now) const {
  const auto it = disk.asked.find(block);
  if (it == disk.asked.end() || it->second.written_off) return false;
  if (now < it->second.deadline) return true;
  // While the disk's pushes keep coming, its blocks still queue at the peer;
  // a read waiting for them is held no longer than the ceiling all the same.
  return now < disk.last_stored + std::max<Clock::duration>(times_->WaitBound(), kRingServing);
}

bool MissPuller::WantedLocked(const Disk& disk, size_t index, uint64_t block,
                              Clock::time_point now, bool own) const {
  if (block >= disk.blocks || tally_->Held(index, block * kBlockBytes)) return false;
  const auto it = disk.asked.find(block);
  if (it == disk.asked.end()) return true;
  if (OnItsWayLocked(disk, block, now)) return false;
  // Its wait ran out unrefused while nobody read it (asked for the window
  // ahead): a read of it now asks again, since a peer may have fetched it
  // since. Refused, or the read's own and not come: the server's, until it
  // may be asked again.
  if (own && !it->second.written_off && !it->second.held) return true;
  return now - it->second.asked >= kAskAgainAfter;
}

bool MissPuller::HoldDoneLocked(const Disk& disk, size_t index, const Hold& hold,
                                Clock::time_point now) const {
  for (uint64_t block = hold.first; block <= hold.last; ++block) {
    if (OnItsWayLocked(disk, block, now) && !tally_->Held(index, block * kBlockBytes)) return false;
  }
  return true;
}

void MissPuller::CollectLocked(size_t index, Clock::time_point now, bool all,
                               std::vector<Release>* out) {
  Disk& disk = disks_[index];
  for (size_t i = 0; i < disk.holds.size();) {
    const Hold& hold = disk.holds[i];
    const bool done = HoldDoneLocked(disk, index, hold, now);
    if (!all && !done && now < hold.deadline) {
      ++i;
      continue;
    }
    // The ring brings what follows, unless the puller stops.
    const bool read_ahead = all;
    // Timed out: some block neither came nor was refused in time.
    bool timed_out = false;
    for (uint64_t block = hold.first; !timed_out && block <= hold.last; ++block) {
      const auto it = disk.asked.find(block);
      timed_out = it != disk.asked.end() && !it->second.written_off &&
                  !tally_->Held(index, block * kBlockBytes);
    }
    tally_->RecordHeldRead(
        index,
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - hold.since).count()),
        timed_out);
    out->push_back(Release{hold.read, read_ahead});
    disk.holds[i] = disk.holds.back();
    disk.holds.pop_back();
  }
}

uint64_t MissPuller::SendLocked(size_t index, const std::vector<int64_t>& offsets) {
  PullOrder order = order_;
  order.push_port = push_port_;
  std::copy(disks_[index].key.begin(), disks_[index].key.end(), order.key.begin());
  order.ring = WalkLocked(Clock::now());
  order.start = 0;
  const std::string message = PullMessage(order, offsets.data(), offsets.size());
  const udp::endpoint peer(address_v4((order.requester & 0xFFFFFF00u) | order.ring[order.start]),
                           settings_.peer_port);
  boost::system::error_code error;
  socket_.send_to(boost::asio::buffer(message), peer, 0, error);
  if (error) return 0;
  tally_->RecordPullSent(index);
  Contact& contact = contacts_[peer.address().to_v4().to_uint()];
  const Clock::time_point now = Clock::now();
  if (contact.unanswered == Clock::time_point()) contact.unanswered = now;
  contact.tried = now;
  ++walk_serial_;
  walks_[walk_serial_ % kWalksKept] = order.ring;
  return walk_serial_;
}

void MissPuller::NoteLackedLocked(uint64_t walk, uint32_t sender, Clock::time_point now) {
  if (walk == 0 || walk + kWalksKept <= walk_serial_ || walk > walk_serial_) return;
  const std::vector<uint8_t>& ring = walks_[walk % kWalksKept];
  const uint8_t pusher = static_cast<uint8_t>(sender & 0xFF);
  if (std::find(ring.begin(), ring.end(), pusher) == ring.end()) return;
  const uint32_t network = order_.requester & 0xFFFFFF00u;
  for (uint8_t peer : ring) {
    if (peer == pusher) break;
    contacts_[network | peer].lacked = now;
  }
}

void MissPuller::ReadAnswersLocked() {
  char answer[16];
  for (int i = 0; i < 1024; ++i) {
    udp::endpoint from;
    boost::system::error_code error;
    const size_t got = socket_.receive_from(boost::asio::buffer(answer), from, 0, error);
    // Windows reports a port found closed by an earlier send here.
    if (error == boost::asio::error::connection_reset || error == boost::asio::error::connection_refused) {
      continue;
    }
    if (error) return;
    if (got != 4 || std::memcmp(answer, "RePu", 4) != 0 || !from.address().is_v4()) continue;
    const auto it = contacts_.find(from.address().to_v4().to_uint());
    if (it != contacts_.end()) it->second.unanswered = Clock::time_point();
  }
}

bool MissPuller::SilentLocked(const Contact& contact, Clock::time_point now) const {
  return contact.unanswered != Clock::time_point() && now - contact.unanswered >= kAnswerWait &&
         now - contact.tried < kSilentRetry;
}

std::vector<uint8_t> MissPuller::WalkLocked(Clock::time_point now) {
  std::vector<uint8_t> walk = order_.ring;
  std::shuffle(walk.begin(), walk.end(), shuffle_);
  const uint32_t network = order_.requester & 0xFFFFFF00u;
  ReadAnswersLocked();
  // The sort key: unknown +infinity, ahead of every known rate, and kept in
  // random order; lacking 0, after every rate; silent -1, last.
  std::array<double, 256> rate;
  rate.fill(std::numeric_limits<double>::infinity());
  for (uint8_t last : walk) {
    const auto contact = contacts_.find(network | last);
    if (contact != contacts_.end() && SilentLocked(contact->second, now)) {
      rate[last] = -1;
      continue;
    }
    const auto it = push_rates_.find(network | last);
    if (it != push_rates_.end() && now - it->second.at < kPushRateForgotten) {
      rate[last] = it->second.bytes_per_us;
    } else if (contact != contacts_.end() && contact->second.lacked != Clock::time_point() &&
               now - contact->second.lacked < kPushRateForgotten) {
      rate[last] = 0;
    }
  }
  std::stable_sort(walk.begin(), walk.end(), [&](uint8_t a, uint8_t b) { return rate[a] > rate[b]; });
  return walk;
}

nbd::GateDecision MissPuller::Admit(size_t index, uint64_t offset, uint32_t length,
                                    nbd::HeldRead* held) {
  // Reads this long bypass the plug-in's cache: a push would not serve them.
  if (length == 0 || length >= kUncachedReadBytes) return nbd::GateDecision::kRunNow;
  {
    // Without the lock, for reads of what came already: the blocks and the
    // one after them held means nothing to ask and nothing to read ahead.
    const uint64_t first = offset / kBlockBytes;
    const uint64_t after = first + (offset % kBlockBytes + length - 1) / kBlockBytes + 1;
    bool held = true;
    for (uint64_t block = first; held && block <= after; ++block) {
      held = tally_->Held(index, block * kBlockBytes);
    }
    if (held) return nbd::GateDecision::kRunNowNoReadAhead;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || push_port_ == 0 || index >= disks_.size()) return nbd::GateDecision::kRunNow;
  RefreshRingLocked();
  if (order_.ring.empty()) return nbd::GateDecision::kRunNow;
  Disk& disk = disks_[index];
  const uint64_t first = offset / kBlockBytes;
  const uint64_t last = first + (offset % kBlockBytes + length - 1) / kBlockBytes;
  if (last >= disk.blocks) return nbd::GateDecision::kRunNow;
  const Clock::time_point now = Clock::now();
  if (now < disk.quiet_until) return nbd::GateDecision::kRunNow;
  const std::chrono::milliseconds bound = times_->WaitBound();
  if (disk.pulls_since_push >= kQuietPulls && now - disk.first_pull_since_push >= 2 * bound) {
    // Nobody pushed anything for the last pulls: leave the ring alone a while.
    disk.quiet_until = now + disk.quiet_next;
    if (!disk.quiet_logged) {
      disk.quiet_logged = true;
      std::fprintf(stderr,
                   "tarnwick-host: disk %s: no peer pushed any of the last %u pulls' blocks; "
                   "asking again later\n",
                   host_disks_[index].name.c_str(), disk.pulls_since_push);
    }
    disk.quiet_next = std::min<Clock::duration>(2 * disk.quiet_next, kQuietLongest);
    disk.pulls_since_push = 0;
    return nbd::GateDecision::kRunNow;
  }

  bool wait = false;
  Clock::time_point until = now;
  std::vector<int64_t> ask;
  for (uint64_t block = first; block <= last; ++block) {
    if (tally_->Held(index, block * kBlockBytes)) continue;
    if (OnItsWayLocked(disk, block, now)) {
      wait = true;
      until = std::max(until, disk.asked.at(block).deadline);
    } else if (WantedLocked(disk, index, block, now, true)) {
      ask.push_back(static_cast<int64_t>(block * kBlockBytes));
    }
  }
  const size_t own = ask.size();
  // The window ahead, for a read that continues a run.
  const bool continues = first == 0 || tally_->Held(index, (first - 1) * kBlockBytes) ||
                         disk.asked.count(first - 1) != 0;
  if (continues && settings_.window_blocks != 0) {
    std::vector<int64_t> ahead;
    const uint64_t end = std::min(last + settings_.window_blocks, disk.blocks - 1);
    // Only this PC's stripe of the window: the PCs that read the same part
    // of the disk at once then each fetch other blocks from the peer ahead
    // and can push them to each other.
    const uint64_t stripes = std::min<uint64_t>(std::max<uint64_t>(settings_.window_stripes, 1),
                                                order_.ring.size() + 1);
    const uint64_t mine = WindowStripe(order_.requester, stripes);
    uint64_t in_stripe = 0;
    for (uint64_t block = last + 1; block <= end; ++block) {
      if ((block / kStripeBlocks) % stripes != mine) continue;
      ++in_stripe;
      if (WantedLocked(disk, index, block, now, false)) ahead.push_back(static_cast<int64_t>(block * kBlockBytes));
    }
    if (own != 0 || ahead.size() * 2 >= in_stripe) {
      ask.insert(ask.end(), ahead.begin(), ahead.end());
    }
  }
  if (ask.size() > kPullMaxOffsets) ask.resize(std::max(own, kPullMaxOffsets));
  if (!ask.empty() && disk.asked.size() + ask.size() <= kMaxAskedBlocks) {
    const Clock::time_point deadline = now + bound;
    for (size_t at = 0; at < ask.size(); at += kPullMaxOffsets) {
      const size_t count = std::min(ask.size() - at, kPullMaxOffsets);
      const uint64_t walk =
          SendLocked(index, std::vector<int64_t>(ask.begin() + at, ask.begin() + at + count));
      if (disk.pulls_since_push++ == 0) disk.first_pull_since_push = now;
      for (size_t i = at; i < at + count; ++i) {
        disk.asked[static_cast<uint64_t>(ask[i]) / kBlockBytes] =
            Asked{now, deadline, false, now, false, walk};
      }
    }
    if (own != 0) {
      wait = true;
      until = std::max(until, deadline);
    }
  }
  // The ring brings what follows; server read-ahead would fetch it twice.
  if (!wait) return nbd::GateDecision::kRunNowNoReadAhead;
  // While reads are held the thread looks at them often; otherwise it
  // sleeps and must be woken.
  const bool first_held = std::all_of(disks_.begin(), disks_.end(),
                                      [](const Disk& other) { return other.holds.empty(); });
  // Its blocks' waits may grow while pushes come, never past the ceiling.
  until = std::max(until, now + kWaitCeiling);
  disk.holds.push_back(Hold{held, first, last, now, until});
  for (uint64_t block = first; block <= last; ++block) {
    const auto it = disk.asked.find(block);
    if (it != disk.asked.end()) it->second.held = true;
  }
  if (first_held) wake_.notify_all();
  return nbd::GateDecision::kHeld;
}

void MissPuller::OnPushAnswered(const uint8_t (&key)[kDiskKeySize], uint64_t offset,
                                PushOutcome outcome, const PushFrom& from) {
  const uint32_t sender = from.address;
  if (offset % kBlockBytes != 0) return;
  const uint64_t block = offset / kBlockBytes;
  std::vector<Release> releases;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    const Clock::time_point now = Clock::now();
    RefreshRingLocked();
    const bool from_ring =
        sender != 0 && !order_.ring.empty() && (sender >> 8) == (order_.requester >> 8);
    if (from_ring && outcome == PushOutcome::kStored && from.arrival.count() > 0 && from.bytes != 0) {
      PushRate& rate = push_rates_[sender];
      const double now_rate =
          static_cast<double>(from.bytes) / static_cast<double>(from.arrival.count());
      const bool known = rate.at != Clock::time_point() && now - rate.at < kPushRateForgotten;
      rate.bytes_per_us =
          known ? (1 - kPushRateWeight) * rate.bytes_per_us + kPushRateWeight * now_rate : now_rate;
      rate.at = now;
    }
    for (size_t i = 0; i < disks_.size(); ++i) {
      Disk& disk = disks_[i];
      if (std::memcmp(disk.key.data(), key, kDiskKeySize) != 0) continue;
      if (outcome == PushOutcome::kStored) {
        const auto asked = disk.asked.find(block);
        if (from_ring && asked != disk.asked.end()) NoteLackedLocked(asked->second.walk, sender, now);
        disk.asked.erase(block);
        disk.last_stored = now;
        // The ring serves: any quiet spell ends, and its backoff.
        disk.pulls_since_push = 0;
        disk.quiet_until = Clock::time_point();
        disk.quiet_next = kQuietFirst;
        disk.quiet_logged = false;
      } else if (outcome == PushOutcome::kUndecided) {
        // Not now; once the plug-in can check it, a push may be taken.
        disk.asked.erase(block);
      } else {
        // Not coming from that peer (or already here): stop waiting.
        const auto it = disk.asked.find(block);
        if (it != disk.asked.end()) it->second.written_off = true;
      }
      CollectLocked(i, now, false, &releases);
    }
  }
  for (const Release& release : releases) release.read->Release(release.read_ahead);
}

void MissPuller::AskAgainLocked(size_t index, Clock::time_point now) {
  Disk& disk = disks_[index];
  if (disk.holds.empty() || order_.ring.empty()) return;
  std::vector<int64_t> again;
  std::vector<Asked*> entries;
  for (const Hold& hold : disk.holds) {
    for (uint64_t block = hold.first; block <= hold.last; ++block) {
      const auto it = disk.asked.find(block);
      if (it == disk.asked.end() || it->second.written_off) continue;
      if (now - it->second.last_asked < settings_.ask_again_every) continue;
      if (tally_->Held(index, block * kBlockBytes) || !OnItsWayLocked(disk, block, now)) continue;
      it->second.last_asked = now;
      again.push_back(static_cast<int64_t>(block * kBlockBytes));
      entries.push_back(&it->second);
    }
  }
  for (size_t at = 0; at < again.size(); at += kPullMaxOffsets) {
    const size_t count = std::min(again.size() - at, kPullMaxOffsets);
    const uint64_t walk =
        SendLocked(index, std::vector<int64_t>(again.begin() + at, again.begin() + at + count));
    for (size_t i = at; i < at + count; ++i) entries[i]->walk = walk;
  }
}

void MissPuller::Run() {
  std::vector<Release> releases;
  Clock::time_point pruned = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    Clock::time_point now = Clock::now();
    Clock::time_point wake = now + kPruneEvery;
    for (const Disk& disk : disks_) {
      for (const Hold& hold : disk.holds) wake = std::min({wake, hold.deadline, now + kHeldLook});
    }
    wake_.wait_until(lock, wake);
    if (stopped_) break;
    now = Clock::now();
    for (size_t i = 0; i < disks_.size(); ++i) {
      CollectLocked(i, now, false, &releases);
      AskAgainLocked(i, now);
    }
    if (now - pruned >= kPruneEvery) {
      pruned = now;
      for (size_t i = 0; i < disks_.size(); ++i) {
        Disk& disk = disks_[i];
        std::erase_if(disk.asked, [&](const auto& entry) {
          return now - entry.second.asked >= kAskAgainAfter &&
                 !OnItsWayLocked(disk, entry.first, now);
        });
      }
    }
    if (releases.empty()) continue;
    lock.unlock();
    for (const Release& release : releases) release.read->Release(release.read_ahead);
    releases.clear();
    lock.lock();
  }
}

}  // namespace tarnwick::host

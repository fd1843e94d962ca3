#include "host/program/pull_route.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "host/program/dotted_address.h"
#include "host/program/host_status.h"
#include "host/program/percent_decode.h"

namespace tarnwick::host {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;

HttpAnswer Refused(unsigned status, const std::string& why) {
  return JsonAnswer(status, "{\"error\":" + JsonString(why) + "}");
}

struct PullQuery {
  std::optional<std::string> disk;
  std::optional<std::string> peers;
  std::optional<std::string> offset;
  std::optional<std::string> count;
};

// False, with the reason, for a member that is unknown, repeated or badly
// escaped.
bool ParseQuery(std::string_view query, PullQuery* out, std::string* why) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without a further '&' the rest becomes empty, which ends the loop. Empty pairs, as in
    // "disk=a&&peers=b", are skipped.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    // A name without '=' counts as given with an empty value.
    const std::string_view raw =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    std::optional<std::string>* slot = name == "disk"     ? &out->disk
                                       : name == "peers"  ? &out->peers
                                       : name == "offset" ? &out->offset
                                       : name == "count"  ? &out->count
                                                          : nullptr;
    if (slot == nullptr) {
      *why = "unknown query member '" + std::string(name) + "'";
      return false;
    }
    // An empty value counts as given too, so "offset=&offset=0" is refused as a repeat.
    if (slot->has_value()) {
      *why = "'" + std::string(name) + "' is given twice";
      return false;
    }
    std::string value;
    // Decoded only after the split, so an escaped '&' or '=' stays part of the value.
    if (!PercentDecode(raw, &value)) {
      *why = "'" + std::string(name) + "' has a bad '%' escape";
      return false;
    }
    *slot = std::move(value);
  }
  return true;
}

// A decimal number of at most 19 digits (below 2^63).
bool ParseDecimal(const std::string& text, uint64_t* value) {
  // Nineteen nines still fit into 64 unsigned bits, so stoull below cannot overflow and throw.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = std::stoull(text);
  return true;
}

bool ParsePeers(const std::string& text, std::vector<address_v4>* peers, std::string* why) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
    uint32_t peer = 0;
    if (!ParseDottedV4(part, &peer)) {
      *why = "peer '" + part + "' is not a dotted IPv4 address";
      return false;
    }
    if (peers->size() == kPullMaxPeers) {
      *why = "more than " + std::to_string(kPullMaxPeers) + " peers";
      return false;
    }
    peers->push_back(address_v4(peer));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Where the message's walk of the ring begins and ends, and which ring
// position gets it first.
constexpr size_t kOriginIndexAt = 34;
constexpr size_t kHopIndexAt = 35;

// Has `message` go to ring position `position` first and walk the whole
// ring from there.
void StartAt(size_t position, std::string* message) {
  (*message)[kOriginIndexAt] = static_cast<char>(position);
  (*message)[kHopIndexAt] = static_cast<char>(position);
}

// Waits until `message_blocks` more may be asked for: the blocks in
// `waiting` that have not arrived, with them, are at most the window (or
// none wait). False when no block arrived for the stall limit: then
// `waiting` is emptied, written off.
bool WaitForRoom(const BlockTally& tally, size_t disk, const PullSettings& settings,
                 size_t message_blocks, std::vector<uint64_t>* waiting) {
  // The stall clock starts with this call and starts again whenever the list gets shorter, so a
  // slow but steady transfer does not count as stalled.
  constexpr std::chrono::milliseconds kPoll(2);
  auto progress = std::chrono::steady_clock::now();
  size_t seen = waiting->size();
  for (;;) {
    // The tally is asked about each offset, so a block that it already held before it was asked
    // for leaves the list on the first round.
    std::erase_if(*waiting, [&](uint64_t offset) { return tally.Held(disk, offset); });
    // With a window of 300, a message of 255 blocks waits until at most 45 are outstanding. An
    // empty list passes in any case, or a message larger than the window could never be sent.
    if (waiting->empty() || waiting->size() + message_blocks <= settings.window_blocks) return true;
    const auto now = std::chrono::steady_clock::now();
    if (waiting->size() < seen) {
      seen = waiting->size();
      progress = now;
    } else if (now - progress >= settings.stall) {
      // Emptied so that blocks which may never come do not take up room in the window for the
      // following messages.
      waiting->clear();
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

HttpAnswer AnswerPull(const std::vector<HostDisk>& disks, const PullSettings& settings,
                      const HttpRouteRequest& request, BlockTally* tally) {
  const size_t mark = request.target.find('?');
  PullQuery query;
  std::string why;
  if (mark != std::string_view::npos && !ParseQuery(request.target.substr(mark + 1), &query, &why)) {
    return Refused(400, why);
  }
  if (!query.disk) return Refused(400, "no disk");
  const HostDisk* disk = nullptr;
  for (const HostDisk& candidate : disks) {
    if (candidate.name == *query.disk) {
      disk = &candidate;
      break;
    }
  }
  if (disk == nullptr) return Refused(400, "unknown disk '" + *query.disk + "'");
  if (!query.peers || query.peers->empty()) return Refused(400, "no peers");
  std::vector<address_v4> peers;
  if (!ParsePeers(*query.peers, &peers, &why)) return Refused(400, why);

  const uint64_t disk_blocks = disk->size / kBlockBytes + (disk->size % kBlockBytes != 0);
  uint64_t first = 0;
  if (query.offset) {
    if (!ParseDecimal(*query.offset, &first)) return Refused(400, "offset is not a number");
    if (first % kBlockBytes != 0) return Refused(400, "offset is not a multiple of 131072");
    if (first >= disk->size) return Refused(400, "offset lies past the disk's end");
  }
  uint64_t blocks = disk_blocks - first / kBlockBytes;
  if (query.count) {
    uint64_t count = 0;
    if (!ParseDecimal(*query.count, &count)) return Refused(400, "count is not a number");
    if (count == 0) return Refused(400, "count is 0");
    if (count < blocks) blocks = count;
  }

  boost::asio::io_context io;
  const udp::endpoint first_peer(peers.front(), settings.peer_port);
  address_v4 requester;
  {
    // A connected socket's local address is the one the route towards the
    // peer leaves from: the address the peers must push to.
    udp::socket probe(io);
    boost::system::error_code error;
    probe.open(udp::v4(), error);
    if (error) return Refused(500, "no UDP socket: " + error.message());
    probe.connect(first_peer, error);
    if (error) return Refused(400, "no route to " + peers.front().to_string() + ": " + error.message());
    const udp::endpoint local = probe.local_endpoint(error);
    if (error || !local.address().is_v4()) {
      return Refused(500, "no local address towards the first peer");
    }
    requester = local.address().to_v4();
  }

  PullOrder order;
  order.requester = requester.to_uint();
  order.push_port = settings.push_port;
  std::copy(disk->key.begin(), disk->key.end(), order.key.begin());
  for (const address_v4& peer : peers) {
    const address_v4::bytes_type parts = peer.to_bytes();
    const address_v4::bytes_type own = requester.to_bytes();
    if (parts[0] != own[0] || parts[1] != own[1] || parts[2] != own[2]) {
      return Refused(400, "peer " + peer.to_string() + " is outside the network of " +
                              requester.to_string());
    }
    order.ring.push_back(parts[3]);
  }

  const size_t disk_index = static_cast<size_t>(disk - disks.data());
  bool paced = tally != nullptr && disk_index < tally->size();
  size_t messages = 0;
  size_t stalls = 0;
  size_t stalls_in_a_row = 0;
  // Not connected: an unreachable first peer must not fail the sends that
  // follow the first one.
  udp::socket sender(io);
  boost::system::error_code error;
  sender.open(udp::v4(), error);
  if (error) return Refused(500, "no UDP socket: " + error.message());
  std::vector<uint64_t> waiting;  // asked for, not arrived
  std::string started;            // the message as it goes
  const bool sent = ForEachPullMessage(
      order, first, blocks, [&](const std::string& message, uint64_t start, size_t count) {
        if (paced) {
          if (WaitForRoom(*tally, disk_index, settings, count, &waiting)) {
            stalls_in_a_row = 0;
          } else {
            ++stalls;
            // Nobody serves: waiting for them only holds the rest back.
            if (++stalls_in_a_row == kPullStallsInARow) paced = false;
          }
        }
        // Each message starts one ring position further on: the peer that
        // gets a message first serves all it holds of it, so a fixed start
        // would leave the other peers little to do.
        const size_t position = messages % peers.size();
        started.assign(message);
        StartAt(position, &started);
        sender.send_to(boost::asio::buffer(started),
                       udp::endpoint(peers[position], settings.peer_port), 0, error);
        if (error) return false;
        ++messages;
        if (tally != nullptr) tally->RecordPullSent(disk_index);
        for (size_t k = 0; paced && k < count; ++k) waiting.push_back(start + k * kBlockBytes);
        return true;
      });
  if (!sent) {
    return Refused(500, "message " + std::to_string(messages + 1) + " not sent: " + error.message());
  }
  return JsonAnswer(200, "{\"disk\":" + JsonString(disk->name) + ",\"requester\":" +
                       JsonString(requester.to_string()) +
                       ",\"push_port\":" + std::to_string(settings.push_port) +
                       ",\"messages\":" + std::to_string(messages) +
                       ",\"offsets\":" + std::to_string(blocks) +
                       ",\"stalls\":" + std::to_string(stalls) + "}");
}

}  // namespace tarnwick::host

/*
 * Answers the datagrams of peers: a matching discovery message is echoed, and a pull is
 * acknowledged, served from the blocks held here and, if offsets remain, passed on. HandlePull
 * plans before it relays, because the planner marks the served offsets in the very message that is
 * forwarded; the connections are started last. PushPlanner collects blocks into httpPostSeg
 * objects, each of which is then handed to an http_post.
 */
#include "peer/datagram_handler.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "cache/cache_block.h"
#include "cache/data_provider.h"
#include "channel/byte_order.h"
#include "peer/http_post.h"
#include "peer/http_post_seg.h"
#include "peer/open_pushes.h"
#include "peer/peer_messages.h"
#include "peer/udp_server.h"

namespace tarnwick::peer {

namespace {

void Reply(udp_server& udp, const SocketAddress& sender, uint32_t magic) {
  uint8_t bytes[kMagicLength];
  channel::StoreLittle32(bytes, magic);
  udp.Send(sender, bytes, sizeof bytes);
}

// Pins the blocks of the pull that `provider` holds, in groups of up to
// kMaxBlocksPerPush, each group a push with a place among the open ones.
class PushPlanner {
 public:
  PushPlanner(const DatagramContext& context, cache::CDataProvider* provider, PullMessage* message)
      : context_(context), provider_(provider), message_(message) {}

  // True when every wanted offset is pushed.
  bool Plan() {
    bool all_pushed = true;
    for (size_t i = 0; i < message_->offset_count(); ++i) {
      const int64_t offset = message_->offset(i);
      // A negative offset asks for nothing, for instance one an earlier peer has served, so it
      // does not count against all_pushed.
      if (offset < 0) continue;
      cache::CacheBlock* block = provider_->FindBlock(offset);
      if (block == nullptr) {
        all_pushed = false;
        continue;
      }
      blocks_[filled_] = block;
      indexes_[filled_] = i;
      // A full group leaves at once and the rest after the loop: with 3 more held blocks than one
      // push takes, the first flush happens here and the last 3 go below. A refused group does not
      // end the scan, as a later one may still find a place.
      if (++filled_ == kMaxBlocksPerPush && !Flush()) all_pushed = false;
    }
    if (filled_ != 0 && !Flush()) all_pushed = false;
    return all_pushed;
  }

  std::vector<httpPostSeg*>& pushes() { return pushes_; }

 private:
  bool Flush() {
    auto* push = new httpPostSeg(provider_, blocks_, filled_, context_.pushes, &context_.logger);
    const uint32_t count = filled_;
    // Emptied before Enter, so that the next group starts at slot 0 whether or not this one is
    // accepted; count keeps the size for the marking.
    filled_ = 0;
    if (!push->Enter()) {
      delete push;  // gives the blocks back
      return false;
    }
    // Marked only once the push has its place. The offsets of a refused group stay wanted and
    // travel on with the relay.
    for (uint32_t j = 0; j < count; ++j) message_->MarkServed(indexes_[j]);
    pushes_.push_back(push);
    return true;
  }

  const DatagramContext& context_;
  cache::CDataProvider* const provider_;
  PullMessage* const message_;
  cache::CacheBlock* blocks_[kMaxBlocksPerPush] = {};
  size_t indexes_[kMaxBlocksPerPush] = {};
  uint32_t filled_ = 0;
  std::vector<httpPostSeg*> pushes_;
};

void HandlePull(const DatagramContext& context, const SocketAddress& sender, const uint8_t* bytes,
                size_t length) {
  if (!IsPullMessage(bytes, length)) return;
  PullMessage message(bytes, length);
  if (!context.policy.Allows(message.requester())) return;
  Reply(context.udp, sender, kPullReplyMagic);

  cache::CDataProvider* provider = context.disks.FindPulledProvider(message.disk_key());
  std::vector<httpPostSeg*> pushes;
  // Stays false when there is no provider, so the pull is relayed with no offset marked.
  bool all_pushed = false;
  if (provider != nullptr) {
    PushPlanner planner(context, provider, &message);
    all_pushed = planner.Plan();
    pushes.swap(planner.pushes());
  }

  if (!all_pushed) {
    // Must come before bytes() is read below, since it changes the message that is sent.
    const std::optional<uint32_t> next = AdvanceRelay(&message);
    if (next && context.policy.Allows(*next)) {
      context.udp.Send(Ipv4SocketAddress(*next, context.options.relay_port), message.bytes().data(),
                       message.bytes().size());
    }
  }

  const boost::asio::ip::tcp::endpoint requester(boost::asio::ip::address_v4(message.requester()),
                                                 message.push_port());
  const HttpPostLimits limits{std::chrono::milliseconds(context.options.connect_limit_ms),
                              std::chrono::milliseconds(context.options.answer_limit_ms)};
  // The http_post owns the push from here and deletes it in its destructor. The pointer Create
  // returns is dropped with the statement; the handler posted by Connect keeps the object alive.
  for (httpPostSeg* push : pushes) http_post::Create(context.io, push, limits)->Connect(requester);
  // Each push holds a reference of its own.
  if (provider != nullptr) provider->Release();
}

}  // namespace

void HandleDatagram(const DatagramContext& context, const SocketAddress& sender,
                    const uint8_t* bytes, size_t length) {
  switch (DatagramMagic(bytes, length)) {
    case kDiscoveryMagic:
      if (IsOwnDiscovery(bytes, length, context.discovery_value)) {
        Reply(context.udp, sender, kDiscoveryMagic);
      }
      break;
    case kPullMagic:
      HandlePull(context, sender, bytes, length);
      break;
    default:
      break;
  }
}

}  // namespace tarnwick::peer

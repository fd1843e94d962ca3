/*
 * Encodes the unsolicited messages once at start-up into a single string of frames, then hands
 * that same string to each registered tunnel session on every timer tick. The timer handler
 * re-arms itself and captures a bare this, so the broadcaster must outlive the running of the I/O
 * context.
 */
#include "server/push_broadcaster.h"

#include "channel/frame_header.h"
#include "channel/request_payload.h"
#include "server/tunnel_registry.h"
#include "server/tunnel_session.h"

namespace tarnwick::server {

using boost::system::error_code;

std::string BuildPushFrames(const std::vector<PushMessage>& messages) {
  std::string frames;
  for (const PushMessage& message : messages) {
    // A named request's payload without its leading zero word.
    const size_t payload_length = channel::NamedPayloadLength(message.name.size(), message.data.size());
    std::string payload(payload_length, '\0');
    uint32_t written = 0;
    // The options have checked the name's length already.
    if (channel::WriteNamedPayload(message.name, reinterpret_cast<const uint8_t*>(message.data.data()),
                                   message.data.size(), reinterpret_cast<uint8_t*>(payload.data()),
                                   payload.size(), &written) != kStatusSuccess) {
      continue;
    }
    // The writer produces a full request payload, so the parameter in front is cut off; the
    // header's length below counts the shortened body.
    const std::string body = payload.substr(channel::kRequestParameterSize);
    const channel::FrameHeader header{
        channel::MakeFunctionWord(0, channel::kTypeMessage, kServerMessageSubType),
        static_cast<uint32_t>(body.size()), 0};
    uint8_t encoded[channel::kFrameHeaderSize];
    channel::EncodeFrameHeader(header, encoded);
    frames.append(reinterpret_cast<const char*>(encoded), sizeof(encoded));
    frames += body;
  }
  return frames;
}

PushBroadcaster::PushBroadcaster(boost::asio::io_context& io, TunnelRegistry& tunnels,
                                 const std::string& frames, std::chrono::milliseconds period)
    : tunnels_(tunnels), frames_(frames), period_(period), timer_(io) {}

void PushBroadcaster::Start() {
  // The first round goes out one period after Start, not at once.
  timer_.expires_after(period_);
  Arm();
}

// Each due time is computed from the previous one, not from the clock. With a period of 100 ms, a
// round due at 200 that ends at 230 is followed by one at 300. After a delay of several periods,
// the missed rounds run back to back until the schedule is caught up.
void PushBroadcaster::Arm() {
  timer_.async_wait([this](const error_code& error) {
    if (error) return;
    tunnels_.ForEach([this](const std::shared_ptr<TunnelSession>& session) { session->Push(frames_); });
    // Keep the period even when a round takes a while.
    timer_.expires_at(timer_.expiry() + period_);
    Arm();
  });
}

}  // namespace tarnwick::server

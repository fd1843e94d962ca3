#include "host/program/push_tally.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "host/http/http_exchange.h"
#include "tarnwick/host.h"

namespace tarnwick::host {

namespace {

// Puts the lowest byte first whatever the machine's own byte order: 00 00 02 00 gives 131072. A
// size above 8 would shift past the width of the value.
uint64_t Little(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

// How every answer of the plug-in to a push that reached its cache ends.
constexpr std::string_view kPushAnswerCommand = "\"cmd\":\"post_file_data\"}";

// The pusher's IPv4 address and the request's arrival, when the session is
// one of this host's own.
PushFrom FromOf(IHttpSession* session) {
  PushFrom from;
  const auto* exchange = dynamic_cast<const HttpExchange*>(session);
  if (exchange == nullptr) return from;
  boost::asio::ip::address sender = exchange->sender();
  if (sender.is_v6() && sender.to_v6().is_v4_mapped()) {
    sender = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, sender.to_v6());
  }
  if (sender.is_v4()) from.address = sender.to_v4().to_uint();
  from.arrival = std::chrono::duration_cast<std::chrono::microseconds>(exchange->arrival());
  return from;
}

// Passes everything through to the real session. A first answer that is
// the plug-in's "stored" answer is counted before it goes on, so that a
// status asked for once the pusher has its answer shows the block, as it
// does for reads.
class WatchedSession final : public IHttpSession {
 public:
  WatchedSession(IHttpSession* session, BlockTally* tally, PushWatcher* watcher, PushFrom from)
      : session_(session), tally_(tally), watcher_(watcher), from_(from) {}

  bool Respond(uint32_t http_status, const char* content_type, const char* body,
               std::size_t length) override {
    if (!responded_ && body != nullptr) RecordAnswer(std::string_view(body, length));
    responded_ = true;
    return session_->Respond(http_status, content_type, body, length);
  }
  const void* GetBody(std::size_t* length) override { return session_->GetBody(length); }
  IHttpReqPack* GetRequest() override { return session_->GetRequest(); }
  bool SendRaw(const void* bytes, std::size_t length, const SendCompletion& completion) override {
    responded_ = true;
    return session_->SendRaw(bytes, length, completion);
  }

 private:
  void RecordAnswer(std::string_view answer) {
    std::optional<PushAnswer> kind;
    if (answer == kStoredPushAnswer) {
      kind = PushAnswer::kTaken;
    } else if (answer.substr(0, kBadDigestPushAnswer.size()) == kBadDigestPushAnswer) {
      kind = PushAnswer::kBadDigest;
    } else if (answer.substr(0, kPendingPushAnswer.size()) == kPendingPushAnswer) {
      kind = PushAnswer::kPending;
    } else if (watcher_ == nullptr || answer.find(kPushAnswerCommand) == std::string_view::npos) {
      return;
    }
    std::size_t size = 0;
    const auto* body = static_cast<const uint8_t*>(session_->GetBody(&size));
    uint8_t key[kDiskKeySize];
    uint64_t offset = 0;
    uint32_t data_length = 0;
    if (body == nullptr || !ReadPushedBlock(body, size, key, &offset, &data_length)) return;
    if (from_.arrival.count() != 0) from_.bytes = size;
    if (kind == PushAnswer::kTaken) tally_->RecordPush(key, offset, data_length, from_.address);
    if (kind) tally_->RecordPushAnswer(key, *kind);
    if (watcher_ == nullptr) return;
    watcher_->OnPushAnswered(key, offset,
                             kind == PushAnswer::kTaken     ? PushOutcome::kStored
                             : kind == PushAnswer::kPending ? PushOutcome::kUndecided
                                                            : PushOutcome::kRefused,
                             from_);
  }

  IHttpSession* const session_;
  BlockTally* const tally_;
  PushWatcher* const watcher_;
  PushFrom from_;
  bool responded_ = false;
};

struct TalliedHandler {
  HttpHandler handler;
  BlockTally* tally;
  PushWatcher* watcher;

  bool operator()(IHttpSession* session, http_verb verb, const char* target,
                  std::size_t length) const {
    if (verb != http_verb::post || session == nullptr) return handler(session, verb, target, length);
    WatchedSession watched(session, tally, watcher, FromOf(session));
    return handler(&watched, verb, target, length);
  }
};

}  // namespace

bool ReadPushedBlock(const uint8_t* body, size_t length, uint8_t (&key)[kDiskKeySize],
                     uint64_t* offset, uint32_t* data_length) {
  if (length < 1) return false;
  const size_t d = body[0];
  if (d < kDiskDescriptorMinLength || length < d + 16) return false;
  if (length - (d + 16) != Little(body + d + 12, 4)) return false;
  std::memcpy(key, body + 24, kDiskKeySize);
  *offset = Little(body + d, 8);
  if (data_length != nullptr) *data_length = static_cast<uint32_t>(length - (d + 16));
  return true;
}

HttpHandler TallyPushes(const HttpHandler& handler, BlockTally* tally, PushWatcher* watcher) {
  return HttpHandler(TalliedHandler{handler, tally, watcher});
}

bool TallyPeerPushes(HttpHandlerTable& handlers, BlockTally* tally, PushWatcher* watcher) {
  const std::string target = std::string("/") + kPeerHandlerName;
  const HttpHandler handler = handlers.Find(target.data(), target.size());
  if (!handler) return false;
  return handlers.Add(kPeerHandlerName, TallyPushes(handler, tally, watcher)) == kStatusSuccess;
}

}  // namespace tarnwick::host

/*
 * Wraps the peer push handler so that the pushes it stores are noted in a BlockTally.
 * TallyPeerPushes swaps the registered handler for a TalliedHandler, which runs the old one on a
 * WatchedSession and compares the kept answer with kStoredPushAnswer. On a match the body is
 * fetched again from the real session, and ReadPushedBlock takes the key and offset to record from
 * it.
 */
#include "host/program/push_tally.h"

#include <cstring>
#include <string>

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

// Passes everything through to the real session and keeps the answer the
// handler gave.
class WatchedSession final : public IHttpSession {
 public:
  explicit WatchedSession(IHttpSession* session) : session_(session) {}

  bool Respond(uint32_t http_status, const char* content_type, const char* body,
               std::size_t length) override {
    // Only the first answer counts, and a raw send before it leaves answer_ empty, so such a
    // request is not tallied.
    if (!responded_ && body != nullptr) answer_.assign(body, length);
    responded_ = true;
    return session_->Respond(http_status, content_type, body, length);
  }
  const void* GetBody(std::size_t* length) override { return session_->GetBody(length); }
  IHttpReqPack* GetRequest() override { return session_->GetRequest(); }
  bool SendRaw(const void* bytes, std::size_t length, const SendCompletion& completion) override {
    responded_ = true;
    return session_->SendRaw(bytes, length, completion);
  }

  // The first answer's body; empty when there was none.
  const std::string& answer() const { return answer_; }

 private:
  IHttpSession* const session_;
  bool responded_ = false;
  std::string answer_;
};

struct TalliedHandler {
  HttpHandler handler;
  BlockTally* tally;

  bool operator()(IHttpSession* session, http_verb verb, const char* target,
                  std::size_t length) const {
    if (verb != http_verb::post || session == nullptr) return handler(session, verb, target, length);
    WatchedSession watched(session);
    const bool handled = handler(&watched, verb, target, length);
    if (watched.answer() == kStoredPushAnswer) {
      std::size_t size = 0;
      const auto* body = static_cast<const uint8_t*>(session->GetBody(&size));
      uint8_t key[kDiskKeySize];
      uint64_t offset = 0;
      if (body != nullptr && ReadPushedBlock(body, size, key, &offset)) {
        tally->RecordPush(key, offset);
      }
    }
    return handled;
  }
};

}  // namespace

bool ReadPushedBlock(const uint8_t* body, size_t length, uint8_t (&key)[kDiskKeySize],
                     uint64_t* offset) {
  if (length < 1) return false;
  const size_t d = body[0];
  if (d < kDiskDescriptorMinLength || length < d + 16) return false;
  // The check above keeps this subtraction from wrapping. With d = 44 and a length field of 8, the
  // body must be exactly 68 bytes.
  if (length - (d + 16) != Little(body + d + 12, 4)) return false;
  std::memcpy(key, body + 24, kDiskKeySize);
  *offset = Little(body + d, 8);
  return true;
}

HttpHandler TallyPushes(const HttpHandler& handler, BlockTally* tally) {
  return HttpHandler(TalliedHandler{handler, tally});
}

bool TallyPeerPushes(HttpHandlerTable& handlers, BlockTally* tally) {
  const std::string target = std::string("/") + kPeerHandlerName;
  // Held by value, so the wrapper still calls the old handler once Add has put the wrapper in its
  // place.
  const HttpHandler handler = handlers.Find(target.data(), target.size());
  if (!handler) return false;
  return handlers.Add(kPeerHandlerName, TallyPushes(handler, tally)) == kStatusSuccess;
}

}  // namespace tarnwick::host

// httpPostSeg: one push, the IHttpCallback that drives its http_post: up to
// kMaxBlocksPerPush blocks of one provider, each sent as one POST
// post_file_data request, in the order of the pull message.
//
// Each block goes out as the request text (head, descriptor copy, block
// header; push_request.h) in one write and the block's data, straight from
// the block buffer, in a second one; the answer is read meanwhile and
// discarded. A block still pending is re-checked as the cache's WaitBlock
// would (the same spin checks, the same number of waits of the same
// length), but each wait is a timer of the push's strand, in steps of at
// most kPendingCheckStepMs, so no I/O thread is held. A block that failed,
// or is still pending after the last wait, is skipped.
//
// The push holds one reference on each block and one on the provider from
// its construction until it is destroyed (or abandoned, open_pushes.h), so
// each block's record and data stay valid although the cache may drop the
// block meanwhile. Failures are logged at level 5 as
// "[p2pError] STEP, code:VALUE, MESSAGE".
//
// The callbacks run on the push's strand, one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "peer/http_post.h"
#include "peer/peer_options.h"
#include "peer/push_request.h"

namespace tarnwick::cache {
class CDataProvider;
struct CacheBlock;
}  // namespace tarnwick::cache
namespace tarnwick::log {
class Logger;
}

namespace tarnwick::peer {

class OpenPushes;

class httpPostSeg final : public IHttpCallback {
 public:
  // Takes a reference on `provider` and takes over the caller's reference
  // on each of the `count` (1 to kMaxBlocksPerPush) blocks, all of
  // `provider`.
  httpPostSeg(cache::CDataProvider* provider, cache::CacheBlock* const* blocks, uint32_t count,
              std::shared_ptr<OpenPushes> pushes, log::Logger* logger);
  ~httpPostSeg() override;
  httpPostSeg(const httpPostSeg&) = delete;
  httpPostSeg& operator=(const httpPostSeg&) = delete;

  // Takes a place among the open pushes; false when there is none.
  bool Enter();

  void OnError(const char* step, uint32_t code, const char* message) override;
  void OnNext(http_post* post, uint32_t call) override;
  void OnResponse(http_post* post, uint32_t status) override;

  // Gives back the blocks and the provider; once only.
  void ReleasePins();

 private:
  cache::CDataProvider* const provider_;
  cache::CacheBlock* blocks_[kMaxBlocksPerPush] = {};
  const uint32_t count_;
  // Block index = step / 2; even: its request text is next, odd: its data.
  uint32_t step_ = 0;
  PushRequest request_;

  // Pauses spent so far on the current block while it is pending.
  uint32_t pauses_ = 0;
  uint32_t spin_pauses_;
  uint32_t all_pauses_;
  uint32_t pause_ms_;

  const std::shared_ptr<OpenPushes> pushes_;
  log::Logger* const logger_;
  bool entered_ = false;
  std::atomic<bool> released_{false};
};

}  // namespace tarnwick::peer

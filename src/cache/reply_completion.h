// ReplyCompletion: the one completion of every request the channel client
// carries (IFactory slot 0, OnReply), for the plug-in object.
//
// OnReply keeps at least 4 I/O threads free of reply work: it counts the
// busy ones on the channel client's thread_count() and, when fewer than 4
// would stay free, hands the reply to the system thread pool, which calls
// OnReply again without a connection. Then it routes the reply by its
// request type (DispatchReply), frees a heap body, logs a failed reply at
// level 5 and one slower than 2000 ms at level 4 (measured on the tick
// count, like every time of the context), and gives the context back
// (type 3 to the context pool, every other one to the channel client's heap).
//
// DispatchReply routes by the request record's type: a host read (type 3,
// size word non-zero) is completed to the host (slot 1), a cache fetch (size
// word 0) goes to OnBlockFetched, a list request (type 12) and a waiting
// channel request (0x80, kind 0x10) get their result and kRequestFlagDone
// and wake their caller through the list or call event (the caller's record
// may be gone as soon as the flag is set), a channel request in callback
// form calls its completion and is deleted, and an unsolicited server
// message (0x80, kind 0x20) goes to host slot 9 without a name, slot 11
// with one.
//
// A reply that arrives on an I/O thread never waits there: a fetch batch
// whose finish would wait for blocks of other batches is finished on the
// thread pool instead (see OnBlockFetched), which the same count tracks.
//
// WaitForHandedOver returns once every reply and batch finish handed to the
// thread pool has been processed; the plug-in object's teardown calls it after stopping the
// channel client, so that no completion runs into freed state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "cache/block_fetched.h"
#include "channel/reply_context.h"
#include "channel/tcp_client.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "tarnwick/host.h"
#include "tarnwick/request_records.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"

namespace tarnwick::cache {

// Fewer free I/O threads than this and a reply goes to the thread pool.
inline constexpr uint32_t kMinFreeIoThreads = 4;

// The clocks the reply lines are written with: `tick` is the clock of the
// context's times, which every duration comes from; `system` gives the time
// of day a line shows.
struct ReplyClocks {
  uint64_t (*tick)() = &platform::TickCount64;
  uint64_t (*system)() = &platform::SystemTimeMs;
};

class ReplyCompletion final : private BlockingWorkQueue {
 public:
  // Logs through the channel client's writer. Tests may give their own clocks.
  ReplyCompletion(channel::tcp_client& client, IPluginHost* host, platform::Event& list_event,
                  platform::Event& call_event, ReplyClocks clocks = ReplyClocks());
  ReplyCompletion(const ReplyCompletion&) = delete;
  ReplyCompletion& operator=(const ReplyCompletion&) = delete;

  // `connection` is null for calls off the I/O threads (the thread pool, a
  // cancelled request).
  void OnReply(channel::ReplyContext* context, void* connection);

  // Runs every step on the calling thread, which may block.
  Status DispatchReply(const RequestHeader* record, StatusBlock* status, const uint8_t* data);

  void WaitForHandedOver();

 private:
  // `defer` takes the work that would block; null runs it here.
  Status Dispatch(const RequestHeader* record, StatusBlock* status, const uint8_t* data,
                  BlockingWorkQueue* defer);
  // BlockingWorkQueue: the thread pool, counted for WaitForHandedOver.
  bool Queue(Work work, void* context) override;
  Status CompleteChannelRequest(const RequestHeader* record, const StatusBlock* status,
                                const uint8_t* data);
  Status DeliverServerMessage(const StatusBlock* status, const uint8_t* data);
  struct HandOver;
  static void RunHandedOver(void* item);
  // Queues `work(context)` (a null `work`: OnReply of the reply context
  // `context` without a connection) on the thread pool and counts it; the
  // system error, 0 when queued.
  platform::SystemError QueueCounted(Work work, void* context);
  platform::SystemError HandOverToPool(channel::ReplyContext* context);

  channel::tcp_client& client_;
  IPluginHost* const host_;
  platform::Event& list_event_;
  platform::Event& call_event_;
  const ReplyClocks clocks_;

  std::mutex handed_mutex_;
  std::condition_variable handed_idle_;
  uint32_t handed_over_ = 0;  // guarded by handed_mutex_
};

}  // namespace tarnwick::cache

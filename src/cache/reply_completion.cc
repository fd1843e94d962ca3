#include "cache/reply_completion.h"

#include <atomic>
#include <cstring>
#include <new>

#include "cache/block_fetched.h"
#include "cache/fetch_batch.h"
#include "cache/reply_log.h"
#include "channel/server_message.h"
#include "tarnwick/callback_records.h"
#include "channel/frame_header.h"
#include "platform/clock.h"
#include "platform/thread_pool.h"

namespace tarnwick::cache {

struct ReplyCompletion::HandOver {
  ReplyCompletion* owner;
  Work work;
  void* context;
};

ReplyCompletion::ReplyCompletion(channel::tcp_client& client, IPluginHost* host,
                                 platform::Event& list_event, platform::Event& call_event,
                                 ReplyClocks clocks)
    : client_(client),
      host_(host),
      list_event_(list_event),
      call_event_(call_event),
      clocks_(clocks) {}

platform::SystemError ReplyCompletion::QueueCounted(Work work, void* context) {
  auto* item = new (std::nothrow) HandOver{this, work, context};
  if (item == nullptr) return platform::kErrorNotEnoughMemory;
  {
    std::lock_guard<std::mutex> lock(handed_mutex_);
    ++handed_over_;
  }
  const platform::SystemError error = platform::QueueLongWorkItem(&RunHandedOver, item);
  if (error != platform::kErrorSuccess) {
    delete item;
    std::lock_guard<std::mutex> lock(handed_mutex_);
    if (--handed_over_ == 0) handed_idle_.notify_all();
  }
  return error;
}

bool ReplyCompletion::Queue(Work work, void* context) {
  return work != nullptr && QueueCounted(work, context) == platform::kErrorSuccess;
}

platform::SystemError ReplyCompletion::HandOverToPool(channel::ReplyContext* context) {
  // No work function: the reply itself, through OnReply without a connection.
  return QueueCounted(nullptr, context);
}

void ReplyCompletion::RunHandedOver(void* raw) {
  auto* item = static_cast<HandOver*>(raw);
  ReplyCompletion* owner = item->owner;
  const Work work = item->work;
  void* context = item->context;
  delete item;
  if (work != nullptr) {
    work(context);
  } else {
    owner->OnReply(static_cast<channel::ReplyContext*>(context), nullptr);
  }
  // Notified under the lock: the teardown that waits may free the owner as
  // soon as it sees the count at 0.
  std::lock_guard<std::mutex> lock(owner->handed_mutex_);
  if (--owner->handed_over_ == 0) owner->handed_idle_.notify_all();
}

void ReplyCompletion::WaitForHandedOver() {
  std::unique_lock<std::mutex> lock(handed_mutex_);
  handed_idle_.wait(lock, [this] { return handed_over_ == 0; });
}

void ReplyCompletion::OnReply(channel::ReplyContext* context, void* connection) {
  std::atomic<uint32_t>& free_threads = client_.thread_count();
  if (connection != nullptr) {
    // A reply may block for a long time (a read waiting for blocks), so
    // keep enough I/O threads free for the connections.
    const uint32_t left = free_threads.fetch_sub(1) - 1;
    if (left < kMinFreeIoThreads) {
      const platform::SystemError error = HandOverToPool(context);
      if (error == platform::kErrorSuccess) {
        free_threads.fetch_add(1);
        return;
      }
      LogHandOverFailed(client_.logger(), *context, error);
    }
  }

  // The record may be gone once dispatched (a list caller returns at once),
  // so everything needed of it is read first.
  const RequestHeader* record = context->record;
  const uint32_t size_word = record->size;
  if (context->status_block.status >= 0) {
    uint8_t* data = context->data;
    // An I/O thread must not wait: a batch finish that would is queued.
    Dispatch(record, &context->status_block, data, connection != nullptr ? this : nullptr);
    if (size_word != 0 && data != nullptr) client_.heap().Free(data);
  } else {
    context->status_block.length = 0;
    Dispatch(record, &context->status_block, nullptr, connection != nullptr ? this : nullptr);
  }

  const ClockReading now = {clocks_.tick(), clocks_.system()};
  LogReply(client_.logger(), *context, connection, now);

  if (channel::SplitFunctionWord(context->fn()).mf == kRequestTypeData) {
    client_.context_pool().Free(context);
  } else {
    client_.heap().Free(context);
  }
  if (connection != nullptr) free_threads.fetch_add(1);
}

Status ReplyCompletion::DispatchReply(const RequestHeader* record, StatusBlock* status,
                                      const uint8_t* data) {
  return Dispatch(record, status, data, nullptr);
}

Status ReplyCompletion::Dispatch(const RequestHeader* record, StatusBlock* status,
                                 const uint8_t* data, BlockingWorkQueue* defer) {
  switch (record->type) {
    case kRequestTypeList: {
      // The list caller waits on its own record; the completion writes it.
      auto* request = reinterpret_cast<ListRequest*>(const_cast<RequestHeader*>(record));
      Status result = status->status;
      if (result >= 0 && result != kStatusNoData) {
        if (status->length == 0 || data == nullptr) {
          result = kStatusInvalidParameter;
        } else if (request->sink != nullptr) {
          result = (*request->sink)(data, status);
        }
      }
      request->result = result;
      // Once the flag is set the caller may return and its record go.
      std::atomic_ref<uint16_t>(request->header.flags)
          .fetch_or(kRequestFlagDone, std::memory_order_release);
      list_event_.Pulse();
      return result;
    }
    case kRequestTypeData: {
      uint8_t* body = const_cast<uint8_t*>(data);
      if (record->size != 0) {
        auto* request = reinterpret_cast<HostReadRequest*>(const_cast<RequestHeader*>(record));
        return host_->Complete(request, status, body);
      }
      auto* fetch = reinterpret_cast<BlockFetch*>(const_cast<RequestHeader*>(record));
      return OnBlockFetched(static_cast<FetchBatch*>(fetch->batch), fetch, status, body, defer);
    }
    case kRequestTypePluginMessage:
      if (record->kind == kMessageKindChannel) return CompleteChannelRequest(record, status, data);
      if (record->kind == kMessageKindUnsolicited) return DeliverServerMessage(status, data);
      return status->status;
    default:
      return status->status;
  }
}

Status ReplyCompletion::CompleteChannelRequest(const RequestHeader* record,
                                               const StatusBlock* status, const uint8_t* data) {
  auto* header = const_cast<RequestHeader*>(record);
  if ((record->flags & kRequestFlagCallbackForm) != 0) {
    auto* request = reinterpret_cast<ChannelCallbackRequest*>(header);
    (*request->completion)(status->status, data, data == nullptr ? 0 : status->length);
    // The callback form has no waiting caller to own the request, so it ends here. The record is
    // part of it and must not be read afterwards.
    delete request;
    return status->status;
  }
  auto* request = reinterpret_cast<ChannelWaitRequest*>(header);
  Status result = status->status;
  if (result >= 0 && data != nullptr && status->length != 0) {
    void* buffer = nullptr;
    // Both a null pointer and an empty allocator leave buffer null, so a reply with a body then
    // ends as kStatusInsufficientResources and param stays unwritten.
    if (request->allocator != nullptr && *request->allocator) {
      buffer = (*request->allocator)(status->length);
    }
    if (buffer == nullptr) {
      result = kStatusInsufficientResources;
    } else {
      // Copied because OnReply frees the body after dispatch, while the caller reads its output
      // after waking.
      std::memcpy(buffer, data, status->length);
      request->param->output = buffer;
      request->param->output_length = status->length;
    }
  }
  // Result and output are written before the flag's release store, so a caller that sees the flag
  // with acquire order sees them too.
  request->result = result;
  // Once the flag is set the caller may return and its record go.
  std::atomic_ref<uint16_t>(request->header.flags)
      .fetch_or(kRequestFlagDone, std::memory_order_release);
  call_event_.Pulse();
  return result;
}

Status ReplyCompletion::DeliverServerMessage(const StatusBlock* status, const uint8_t* data) {
  // An empty message is dropped without reaching the host, and its non-negative status is returned
  // as it is.
  if (status->status < 0 || data == nullptr || status->length == 0) return status->status;
  channel::NamedMessageView message;
  // The body comes from the server: nothing in it is trusted unchecked.
  if (!channel::ParseNamedBody(data, status->length, &message)) return kStatusInvalidParameter;
  if (message.name.empty()) {
    return host_->DeliverServerMessage(0, message.data,
                                       static_cast<uint32_t>(message.data_length));
  }
  ServerMessageRecord record;
  std::memset(&record, 0, sizeof record);
  record.command = kCommandServerMessage;
  record.data = message.data;
  record.length = static_cast<uint32_t>(message.data_length);
  const ServerMessageCallback no_callback;
  return host_->DeliverNamedMessage(message.name.data(), &record, &no_callback);
}

}  // namespace tarnwick::cache

// The reply dispatch of a started plug-in object (OnReply) for every routed
// request type, with any status block and body: a list request, a host
// read, a channel request in both forms, an unsolicited server message and
// a type nobody sends. Contexts and bodies come from the channel client as
// its connections make them (status block length = body bytes; a failure
// carries no body). Every routed request must be completed exactly once.
// The cache's block fetches need a fetch batch of a real read, so that
// route goes through the wire: a host read of one block not yet cached, whose
// fetch the tunnel answers with the input's status or body; the read must
// succeed exactly when the body is the whole block, and then bring it.
//
// Input: byte 0 the route, bytes 1-4 the status (little-endian), byte 5 bit 0
// an empty reply (no body whatever follows); the rest is the body.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "channel/byte_order.h"
#include "channel/frame_header.h"
#include "channel/reply_context.h"
#include "channel/server_message.h"
#include "fuzz/fuzz_plugin.h"
#include "fuzz/socket_io.h"
#include "host/read_waiter.h"
#include "platform/clock.h"
#include "tarnwick/callback_records.h"
#include "tarnwick/request_records.h"

namespace {

using namespace tarnwick;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "reply_dispatch_fuzz: %s\n", what);
  std::abort();
}

enum Route : uint8_t {
  kList,
  kHostRead,
  kChannelWait,
  kChannelCallback,
  kServerMessage,
  kOtherType,
  kBlockFetch,
  kRouteCount
};

struct Input {
  Route route;
  Status status;
  bool empty;
  const uint8_t* body;
  size_t body_size;
};

// How the tunnel answers the next data request it reads.
struct FetchAnswer {
  Status status;
  bool empty;
  std::string body;
};

// The answer of the input under way. A request the client sends again
// (after it dropped a connection over a bad reply) gets the same answer.
struct FetchScript {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  FetchAnswer answer;
};

FetchScript& Script() {
  static FetchScript* script = new FetchScript;
  return *script;
}

using fuzz::ReadExactly;
using fuzz::WriteAll;

// Each frame the client sends gets the scripted answer; one sent while none
// is set gets an error.
void AnswerTunnel(int fd) {
  for (;;) {
    uint8_t head[channel::kFrameHeaderSize];
    if (!ReadExactly(fd, head, sizeof head)) break;
    const channel::FrameHeader request = channel::DecodeFrameHeader(head);
    std::string payload(request.length, '\0');
    if (!ReadExactly(fd, reinterpret_cast<uint8_t*>(payload.data()), payload.size())) break;
    FetchAnswer answer{static_cast<Status>(0x80004005), true, {}};
    {
      std::unique_lock<std::mutex> hold(Script().mutex);
      if (Script().changed.wait_for(hold, std::chrono::seconds(2), [] { return Script().set; })) {
        answer = Script().answer;
      }
    }
    std::string reply(channel::kFrameHeaderSize, '\0');
    const bool with_body = !answer.empty && answer.status >= 0 && !answer.body.empty();
    channel::EncodeFrameHeader(
        {with_body ? channel::MakeFunctionWord(0, kRequestTypeData, 0)
                   : static_cast<uint32_t>(answer.status),
         with_body ? static_cast<uint32_t>(answer.body.size()) : 0, request.id},
        reinterpret_cast<uint8_t*>(reply.data()));
    if (with_body) reply += answer.body;
    if (!WriteAll(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) break;
  }
  close(fd);
}

class Dispatcher {
 public:
  Dispatcher()
      : plugin_((fuzz::FuzzPlugin::SetTunnelHandler(&AnswerTunnel), fuzz::FuzzPlugin::Get())),
        client_(plugin_.factory().channel_client()) {
    plugin_.host().set_server_message_sink([this](const host::ServerMessage&) {
      ++messages_;
      return kStatusSuccess;
    });
  }

  void Run(const Input& in) {
    switch (in.route) {
      case kList: return List(in);
      case kHostRead: return HostRead(in);
      case kChannelWait: return ChannelWait(in);
      case kChannelCallback: return ChannelCallback(in);
      case kServerMessage: return ServerMessage(in);
      case kBlockFetch: return BlockFetch(in);
      default: return OtherType(in);
    }
  }

 private:
  // A context as a connection hands it on: from the context pool for type
  // 3, else from the heap; the status block and body of the reply.
  channel::ReplyContext* MakeContext(const Input& in, const RequestHeader* record, uint8_t mf,
                                     uint8_t sub_type, size_t extra = 0) {
    channel::ReplyContext* context =
        mf == kRequestTypeData
            ? static_cast<channel::ReplyContext*>(client_.context_pool().Alloc(nullptr))
            : static_cast<channel::ReplyContext*>(
                  client_.heap().AllocateZeroed(channel::kReplyContextFixedSize + 8 + extra));
    if (context == nullptr) Fail("no context");
    // The contexts' times are tick counts.
    const uint64_t now = platform::TickCount64();
    context->submit_time = context->send_time = context->header_time = now;
    context->body_time = 0;
    context->queue_length = 1;
    context->in_flight_count = 1;
    context->record = record;
    channel::EncodeFrameHeader({channel::MakeFunctionWord(0, mf, sub_type), 8, ++id_},
                               context->frame_header);
    context->data = nullptr;
    context->status_block = {in.status, 0};
    if (in.status >= 0 && in.body_size != 0 && !in.empty) {
      // A body of a record whose size word is not 0 comes from the heap.
      auto* body = static_cast<uint8_t*>(client_.heap().Allocate(in.body_size));
      if (body == nullptr) Fail("no body");
      std::memcpy(body, in.body, in.body_size);
      context->data = body;
      context->body_time = now;
      context->status_block.length = static_cast<uint32_t>(in.body_size);
    }
    return context;
  }

  void Deliver(channel::ReplyContext* context) { plugin_.factory().OnReply(context, nullptr); }

  void List(const Input& in) {
    ListRequest request{};
    request.header = {kRequestTypeList, 0, 0, sizeof(ListRequest)};
    request.app_id = 1;
    int calls = 0;
    const ListSink sink([&calls](const void* data, const StatusBlock* status) -> Status {
      ++calls;
      const std::string copy(static_cast<const char*>(data), status->length);
      return copy.empty() ? kStatusNoData : kStatusSuccess;
    });
    request.sink = (in.body_size & 1) ? nullptr : &sink;
    Deliver(MakeContext(in, &request.header, kRequestTypeList, 0));
    if ((request.header.flags & kRequestFlagDone) == 0) Fail("list request not done");
    if (calls > 1) Fail("list sink called twice");
  }

  void HostRead(const Input& in) {
    HostReadRequest request{};
    request.header = {kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
    request.disk_size = uint64_t{64} << 20;
    request.read_length = static_cast<uint32_t>(in.body_size);
    if (in.body_size > channel::kBlockBufferSize * 256) return;
    host::ReadWaiter waiter;
    if (plugin_.host().read_completions().Expect(&request, waiter.sink()) != kStatusSuccess) {
      Fail("host read not expected");
    }
    Deliver(MakeContext(in, &request.header, kRequestTypeData, 0));
    host::ReadOutcome outcome;
    if (!waiter.Wait(std::chrono::seconds(10), &outcome)) Fail("host read never completed");
    if (outcome.status != in.status) Fail("host read completed with another status");
  }

  void ChannelWait(const Input& in) {
    PluginCallbackParam param{};
    void* given = nullptr;
    const Allocator allocator([&given](std::size_t bytes) -> void* {
      if (given != nullptr) Fail("allocator called twice");
      given = std::malloc(bytes == 0 ? 1 : bytes);
      return given;
    });
    ChannelWaitRequest request{};
    request.header = {kRequestTypePluginMessage, kMessageKindChannel, 0, sizeof(ChannelWaitRequest)};
    request.allocator = &allocator;
    request.param = &param;
    Deliver(MakeContext(in, &request.header, kRequestTypePluginMessage, kMessageKindChannel));
    if ((request.header.flags & kRequestFlagDone) == 0) Fail("channel request not done");
    if (param.output != nullptr && param.output != given) Fail("output not from the allocator");
    std::free(given);
  }

  void ChannelCallback(const Input& in) {
    static std::atomic<int> calls{0};
    calls = 0;
    auto* request = new ChannelCallbackRequest{};
    request->header = {kRequestTypePluginMessage, kMessageKindChannel, kRequestFlagCallbackForm,
                       sizeof(ChannelCallbackRequest)};
    request->held = ChannelCompletion([](Status, const void* data, uint32_t length) {
      ++calls;
      const std::string copy(static_cast<const char*>(data), data == nullptr ? 0 : length);
    });
    request->completion = &request->held;
    // The completion deletes the record.
    Deliver(MakeContext(in, &request->header, kRequestTypePluginMessage, kMessageKindChannel));
    if (calls != 1) Fail("callback-form completion not called once");
  }

  // As a connection makes it: the record lies in the context, after the
  // request parameter slot.
  void ServerMessage(const Input& in) {
    channel::ReplyContext* context = MakeContext(in, nullptr, kRequestTypePluginMessage,
                                                 kMessageKindUnsolicited, 16);
    channel::FrameHeader header{context->fn(), context->status_block.length, 0};
    uint8_t* record = reinterpret_cast<uint8_t*>(context) + channel::kUnsolicitedRecordOffset;
    channel::MakeUnsolicitedRecord(header, record);
    context->record = reinterpret_cast<const RequestHeader*>(record);
    // A message with a body that holds its own name reaches the host once;
    // anything else never.
    channel::NamedMessageView view;
    const bool whole = context->data != nullptr &&
                       channel::ParseNamedBody(context->data, context->status_block.length, &view);
    const int before = messages_;
    Deliver(context);
    if (messages_ - before != (whole ? 1 : 0)) Fail("server message not handed on once");
  }

  void OtherType(const Input& in) {
    RequestHeader record{static_cast<uint8_t>(in.body_size != 0 ? in.body[0] : 0x41), 0, 0, 64};
    // Types routed elsewhere have their own cases.
    if (record.type == kRequestTypeData || record.type == kRequestTypeList ||
        record.type == kRequestTypePluginMessage) {
      record.type = 0x41;
    }
    Deliver(MakeContext(in, &record, record.type, 0));
  }

  void BlockFetch(const Input& in) {
    constexpr uint64_t kDiskSize = uint64_t{64} << 30;
    constexpr uint32_t kBlock = channel::kBlockBufferSize;
    DiskDescriptor descriptor{};
    descriptor.length = kReadParamsLength;
    descriptor.app_id = 1;
    descriptor.disk_size = kDiskSize;
    std::memset(descriptor.disk_key, 'F', sizeof descriptor.disk_key);
    if (provider_ == nullptr &&
        plugin_.factory().OpenProvider(&descriptor, nullptr, &provider_) != kStatusSuccess) {
      Fail("no provider");
    }
    // A block never read before, so that the read fetches it.
    const uint64_t offset = (next_block_++ % (kDiskSize / kBlock)) * kBlock;
    {
      std::lock_guard<std::mutex> hold(Script().mutex);
      Script().set = true;
      Script().answer = {in.status, in.empty,
                         std::string(reinterpret_cast<const char*>(in.body), in.body_size)};
    }
    Script().changed.notify_all();

    HostReadRequest request{};
    request.header = {kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
    request.disk_size = kDiskSize;
    request.read_length = kBlock;
    request.read_offset = offset;
    ReadParams params{};
    params.length = kReadParamsLength;
    params.read_length = kBlock;
    params.app_id = descriptor.app_id;
    params.offset = offset;
    params.flags = kReadFlagNoReadAhead;
    std::memcpy(params.disk_key, descriptor.disk_key, kDiskKeySize);
    host::ReadWaiter waiter;
    if (plugin_.host().read_completions().Expect(&request, waiter.sink()) != kStatusSuccess) {
      Fail("host read not expected");
    }
    const Status started = provider_->Read(&request, &params);
    host::ReadOutcome outcome;
    if (started < 0) {
      plugin_.host().read_completions().Cancel(&request);
      Fail("host read refused");
    }
    if (!waiter.Wait(std::chrono::seconds(20), &outcome)) Fail("host read never completed");
    const bool whole = !in.empty && in.status >= 0 && in.body_size == kBlock;
    if (whole != (outcome.status >= 0)) Fail("read outcome disagrees with the fetch's reply");
    if (whole && (outcome.data.size() != kBlock ||
                  std::memcmp(outcome.data.data(), in.body, kBlock) != 0)) {
      Fail("read brought other bytes than the server sent");
    }
  }

  fuzz::FuzzPlugin& plugin_;
  channel::tcp_client& client_;
  IDataProvider* provider_ = nullptr;
  uint64_t next_block_ = 0;
  uint64_t id_ = 1u << 30;
  std::atomic<int> messages_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dispatcher* dispatcher = new Dispatcher;
  if (size < 6) return 0;
  Input in;
  in.route = static_cast<Route>(data[0] % kRouteCount);
  in.status = static_cast<Status>(channel::LoadLittle32(data + 1));
  in.empty = (data[5] & 1) != 0;
  in.body = data + 6;
  in.body_size = size - 6;
  dispatcher->Run(in);
  return 0;
}

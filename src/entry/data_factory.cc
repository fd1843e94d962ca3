#include "entry/data_factory.h"

#include <cstring>
#include <utility>

#include "cache/cache_aging.h"
#include "channel/reply_context.h"
#include "entry/read_ahead_settings.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace tarnwick::entry {

std::atomic<CDataFactory*> g_currentFactory{nullptr};

namespace {

using HandlerMember = bool (CDataFactory::*)(IHttpSession*, http_verb, const char*, std::size_t);

// An HTTP handler bound to the object. Every copy the host keeps holds the
// gate; a revoked gate answers "not handled" without touching the object.
struct BoundHandler {
  std::shared_ptr<HandlerGate> gate;
  CDataFactory* factory;
  HandlerMember member;

  bool operator()(IHttpSession* session, http_verb verb, const char* target,
                  std::size_t length) const {
    HandlerGate::Pass pass(*gate);
    if (!pass) return false;
    return (factory->*member)(session, verb, target, length);
  }
};

}  // namespace

CDataFactory::CDataFactory(IPluginHost* host, const SocketAddress& server, uint32_t thread_count,
                           const channel::ChannelOptions& options)
    : provider_map_(kProviderMapBuckets),
      block_pool_(kBlockBufferBytes, kBlockPoolDepth),
      channel_(this, server, host->SessionValue(), thread_count, options),
      host_(host),
      list_event_(platform::EventReset::kManual),
      aging_event_(platform::EventReset::kAuto),
      call_event_(platform::EventReset::kManual),
      completion_(channel_, host, list_event_, call_event_),
      http_gate_(std::make_shared<HandlerGate>()),
      aging_ended_(std::make_shared<platform::Event>(platform::EventReset::kManual)) {
  provider_map_.max_load_factor(1.0f);
  g_currentFactory.store(this);
}

CDataFactory::~CDataFactory() = default;

Status CDataFactory::Start(uint64_t cache_bytes, uint16_t host_value) {
  const uint32_t max_segment = g_readAheadSettings.maxSegment;
  if (max_segment != 0) {
    // Computed in 16 bits, as the field holds.
    record_depth_limit_ = static_cast<uint16_t>(max_segment * kRecordsPerSegmentBlock);
  }
  capacity_ = static_cast<uint32_t>(cache_bytes >> kBlockShift);
  host_value_ = host_value;

  platform::Thread aging;
  std::shared_ptr<platform::Event> ended = aging_ended_;
  const platform::SystemError error = aging.Start([this, ended] {
    CacheAgingThread();
    // The last touch: after this the teardown may free the object.
    ended->Set();
  });
  if (error != platform::kErrorSuccess) return platform::StatusFromSystemError(error);
  aging.Detach();
  aging_started_ = true;

  Status status = host_->RegisterPluginCallback(kPluginName, &CDataFactory::PluginCallback, this,
                                                kPluginCallbackRegister);
  if (status != kStatusSuccess) return status;
  callback_registered_ = true;

  status = channel_.Start();
  if (status != kStatusSuccess) {
    host_->RegisterPluginCallback(kPluginName, &CDataFactory::PluginCallback, this,
                                  kPluginCallbackWithdraw);
    callback_registered_ = false;
    return status;
  }

  PluginHttpCallback();
  ServerHttpCallback();
  return kStatusSuccess;
}

void CDataFactory::Destroy(CDataFactory* factory) {
  // Nothing the host holds may reach the object once it is freed: the
  // plug-in callback is withdrawn and the HTTP handler copies, which the host
  // cannot withdraw, are revoked (this waits for handler calls under way).
  if (factory->callback_registered_) {
    factory->host_->RegisterPluginCallback(kPluginName, &CDataFactory::PluginCallback, factory,
                                           kPluginCallbackWithdraw);
    factory->callback_registered_ = false;
  }
  factory->http_gate_->Revoke();

  // The channel client completes what it still holds through OnReply; the
  // replies handed to the thread pool are waited for. Only then do the
  // events, the locks and the pools go, so no completion touches them.
  factory->channel_.Stop();
  factory->completion_.WaitForHandedOver();

  // Cleared only if it still names this object.
  CDataFactory* expected = factory;
  g_currentFactory.compare_exchange_strong(expected, nullptr);
  if (factory->aging_started_) {
    factory->aging_event_.Set();
    while (factory->aging_ended_->Wait(kAgingEndPollMs) != platform::WaitResult::kSignaled) {
    }
  }
  delete factory;
}

void CDataFactory::CacheAgingThread() {
  platform::SetCurrentThreadPriority(platform::ThreadPriority::kLowest);
  cache::AgingLoop loop;
  loop.event = &aging_event_;
  loop.capacity_blocks = capacity_;
  // Ends when woken after the teardown has cleared g_currentFactory.
  loop.torn_down = [this] { return g_currentFactory.load() != this; };
  cache::RunCacheAging(loop);
}

void CDataFactory::Notify(uint32_t code) {
  if (code == kNotifyStopNetwork) channel_.Stop();
}

Status CDataFactory::OpenProvider(const DiskDescriptor*, void*, IDataProvider** provider) {
  // Providers come with the block cache; until then no disk can be opened.
  if (provider != nullptr) *provider = nullptr;
  return kStatusNotSupported;
}

Status CDataFactory::RequestList(const ListSink& sink, const DiskDescriptor* descriptor,
                                 const char* text) {
  if (static_cast<int32_t>(descriptor->app_id) < 0) return kStatusNotSupported;
  if (text != nullptr && text[0] == '\0') text = nullptr;

  ListRequest request;
  std::memset(&request, 0, sizeof request);
  request.header = RequestHeader{kRequestTypeList, 0, 0, sizeof(ListRequest)};
  request.sink = sink ? &sink : nullptr;
  request.app_id = descriptor->app_id;

  const uint8_t* block =
      descriptor->disk_size != 0 ? reinterpret_cast<const uint8_t*>(descriptor) : nullptr;
  const Status submitted = channel_.Submit(&request.header, block, text);
  if (submitted != kStatusSuccess) return submitted;

  // The event is a hint; the flag decides. A stopped channel client
  // completes the request too (with kStatusCancelled), so this ends.
  std::atomic_ref<uint16_t> flags(request.header.flags);
  while ((flags.load(std::memory_order_acquire) & kRequestFlagDone) == 0) {
    list_event_.Wait(kListWaitMs);
  }
  return request.result;
}

void CDataFactory::OnReply(void* reply_context, void* connection) {
  completion_.OnReply(static_cast<channel::ReplyContext*>(reply_context), connection);
}

void* CDataFactory::AllocBlockBuffer() {
  // The held-buffer count and the wake-ups of the aging thread come with the
  // block cache.
  return block_pool_.Alloc(nullptr);
}

void CDataFactory::FreeBlockBuffer(void* buffer) {
  if (buffer != nullptr) block_pool_.Free(buffer);
}

void CDataFactory::OnDatagram(const SocketAddress*, const void*, std::size_t) {
  // Pull messages from peers are answered once the peer exchange exists.
}

void CDataFactory::PluginHttpCallback() {
  host_->AddHttpHandler(kPluginName,
                        HttpHandler(BoundHandler{http_gate_, this, &CDataFactory::HandleVorEzoRoduvad}),
                        0);
}

void CDataFactory::ServerHttpCallback() {
  host_->AddHttpHandler(kBarserverName,
                        HttpHandler(BoundHandler{http_gate_, this, &CDataFactory::HandleBarserver}),
                        0);
}

bool CDataFactory::HandleVorEzoRoduvad(IHttpSession*, http_verb, const char*, std::size_t) {
  // The peers' endpoints are not built yet: not handled.
  return false;
}

bool CDataFactory::HandleBarserver(IHttpSession*, http_verb, const char*, std::size_t) {
  // The relay to the data server is not built yet: not handled.
  return false;
}

Status CDataFactory::PluginCallback(void*, PluginCallbackParam*, const Allocator*) {
  // The host's commands are not built yet: every one is unsupported.
  return kHresultUnsupportedCommand;
}

}  // namespace tarnwick::entry

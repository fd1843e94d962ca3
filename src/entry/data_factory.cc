#include "entry/data_factory.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cache/cache_aging.h"
#include "cache/data_provider.h"
#include "channel/reply_context.h"
#include "entry/read_ahead_settings.h"
#include "peer/barserver_relay.h"
#include "peer/plugin_callback.h"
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

// The barserver handler: the relay may wait on the server up to its limits
// (minutes), so it runs on copies of its own, after the gate has been passed
// and left. The teardown does not wait for it.
struct BarserverHandler {
  std::shared_ptr<HandlerGate> gate;
  std::shared_ptr<peer::BarserverRelay> relay;

  bool operator()(IHttpSession* session, http_verb, const char* target,
                  std::size_t length) const {
    {
      HandlerGate::Pass pass(*gate);
      if (!pass) return false;
    }
    return peer::HandleBarserver(*relay, session, target, length);
  }
};

// The channel client asks the cache for reply buffers without waiting, and
// waits between attempts on its own timers.
channel::ChannelOptions WithBlockBuffers(channel::ChannelOptions options,
                                         channel::BlockBufferSource* source) {
  options.block_buffers = source;
  return options;
}

// The channel options with the connect hook that asks the data server
// whether it vouches for pushes.
channel::ChannelOptions WithConnectHook(const channel::ChannelOptions& options,
                                        CDataFactory* factory) {
  channel::ChannelOptions hooked = options;
  hooked.on_connected = [factory, chained = options.on_connected] {
    if (peer::PushChecks* checks = factory->push_checks()) checks->Probe();
    if (chained) chained();
  };
  return hooked;
}

}  // namespace

CDataFactory::CDataFactory(IPluginHost* host, const SocketAddress& server, uint32_t thread_count,
                           const channel::ChannelOptions& options,
                           const cache::CacheTimings& timings, const peer::PeerOptions& peer)
    : provider_map_(kProviderMapBuckets),
      aging_event_(platform::EventReset::kAuto),
      cache_(host, aging_event_, timings),
      peer_options_(peer),
      open_pushes_(std::make_shared<peer::OpenPushes>(peer::kMaxOpenPushes)),
      channel_(this, server, host->SessionValue(), thread_count,
               WithConnectHook(WithBlockBuffers(options, &cache_), this)),
      relay_(std::make_shared<peer::BarserverRelay>(channel_.server_endpoint(), channel_.logger())),
      host_(host),
      list_event_(platform::EventReset::kManual),
      call_event_(platform::EventReset::kManual),
      completion_(channel_, host, list_event_, call_event_),
      http_gate_(std::make_shared<HandlerGate>()),
      aging_ended_(std::make_shared<platform::Event>(platform::EventReset::kManual)) {
  provider_map_.max_load_factor(1.0f);
  if (!peer_options_.policy) {
    peer_options_.policy = std::make_shared<peer::InterfaceAddressPolicy>();
  }
  if (peer_options_.check_pushes) {
    push_checks_ = std::make_unique<peer::PushChecks>(
        channel_.io_context(), channel_.server_endpoint(), peer_options_, channel_.logger());
  }
  cache_.Attach(&channel_, this);
  g_currentFactory.store(this);
}

CDataFactory::~CDataFactory() = default;

Status CDataFactory::Start(uint64_t cache_bytes, uint16_t host_value) {
  uint16_t record_depth_limit = cache::kInitialRecordDepthLimit;
  const uint32_t max_segment = g_readAheadSettings.maxSegment;
  if (max_segment != 0) {
    // Computed in 16 bits, as the field holds.
    record_depth_limit = static_cast<uint16_t>(max_segment * kRecordsPerSegmentBlock);
  }
  const cache::ReadAheadConfig read_ahead{g_readAheadSettings.multiple,
                                         g_readAheadSettings.minSegment, max_segment};
  cache_.Configure(static_cast<uint32_t>(cache_bytes >> cache::kBlockShift), record_depth_limit,
                   read_ahead);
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
  if (factory->push_checks_) factory->push_checks_->Stop();

  // The channel client completes what it still holds through OnReply; the
  // replies handed to the thread pool are waited for. Only then do the
  // events, the locks and the pools go, so no completion touches them.
  factory->channel_.Stop();
  factory->completion_.WaitForHandedOver();
  // Promotions put off by demand reads hold blocks; their timers never run now.
  factory->cache_.AbandonPromotions();
  // Pushes still open are destroyed only with the channel client's I/O
  // context, after the heap of the block records; their blocks and
  // providers go back now.
  factory->open_pushes_->AbandonAll();
  factory->ReleaseProviders();

  // Cleared only if it still names this object.
  CDataFactory* expected = factory;
  g_currentFactory.compare_exchange_strong(expected, nullptr);
  if (factory->aging_started_) {
    factory->aging_event_.Set();
    while (factory->aging_ended_->Wait(factory->cache_.timings().aging_end_poll_ms) != platform::WaitResult::kSignaled) {
    }
  }
  delete factory;
}

void CDataFactory::CacheAgingThread() {
  platform::SetCurrentThreadPriority(platform::ThreadPriority::kLowest);
  // Ends when woken after the teardown has cleared g_currentFactory.
  cache::RunCacheAging(cache_, [this] { return g_currentFactory.load() != this; });
}

void CDataFactory::Notify(uint32_t code) {
  if (code != kNotifyStopNetwork) return;
  if (push_checks_) push_checks_->Stop();
  channel_.Stop();
}

namespace {

// The key is read from a copy that holds no more than the host's length.
DiskDescriptor KeyCopy(const DiskDescriptor* descriptor) {
  DiskDescriptor copy;
  std::memset(&copy, 0, sizeof copy);
  std::memcpy(&copy, descriptor, std::min<size_t>(descriptor->length, sizeof copy));
  return copy;
}

}  // namespace

Status CDataFactory::OpenProvider(const DiskDescriptor* descriptor, void*,
                                  IDataProvider** provider) {
  const DiskDescriptor key_copy = KeyCopy(descriptor);

  cache::CDataProvider* found = nullptr;
  {
    platform::ExclusiveLock lock(provider_map_lock_);
    auto it = provider_map_.find(key_copy.disk_key);
    if (it != provider_map_.end()) {
      found = it->second;
      // The host's own disk from now on: no push makes it give way.
      pushed_providers_.Remove(found);
    } else {
      found = cache::CDataProvider::Create(&cache_, descriptor);
      if (found == nullptr) {
        *provider = nullptr;
        return kStatusInsufficientResources;
      }
      // The map's key lies inside the provider's own copy.
      provider_map_.emplace(found->disk_key(), found);
    }
    found->AddRef();
  }
  if (push_checks_) push_checks_->DiskOpened(found->disk_key());
  *provider = found;
  return kStatusSuccess;
}

bool CDataFactory::RemoveProvider(cache::CDataProvider* provider) {
  {
    platform::ExclusiveLock lock(provider_map_lock_);
    auto it = provider_map_.find(provider->disk_key());
    // A handle kept from before an earlier Close(1) must not unregister the
    // provider that has taken the key since.
    if (it == provider_map_.end() || it->second != provider) return false;
    provider_map_.erase(it);
    pushed_providers_.Remove(provider);
  }
  provider->Release();
  return true;
}

Status CDataFactory::OpenPushedProvider(const DiskDescriptor* descriptor,
                                        cache::CDataProvider** provider) {
  const DiskDescriptor key_copy = KeyCopy(descriptor);

  cache::CDataProvider* found = nullptr;
  cache::CDataProvider* given_way = nullptr;
  {
    platform::ExclusiveLock lock(provider_map_lock_);
    auto it = provider_map_.find(key_copy.disk_key);
    if (it != provider_map_.end()) {
      found = it->second;
      // Only a push-created provider is listed; the host's disks are not.
      pushed_providers_.Touch(found);
    } else {
      found = cache::CDataProvider::Create(&cache_, descriptor);
      if (found == nullptr) {
        *provider = nullptr;
        return kStatusInsufficientResources;
      }
      if (pushed_providers_.full()) {
        // Peers may push for any number of keys; the least recently pushed
        // to gives way, unregistered as Close(1) would.
        given_way = pushed_providers_.TakeOldest();
        auto old = provider_map_.find(given_way->disk_key());
        if (old != provider_map_.end() && old->second == given_way) provider_map_.erase(old);
      }
      provider_map_.emplace(found->disk_key(), found);
      pushed_providers_.Add(found);
    }
    found->AddRef();
  }
  // Never with the map lock held: CloseIndex takes the index lock.
  if (given_way != nullptr) {
    given_way->CloseIndex();
    given_way->Release();
  }
  *provider = found;
  return kStatusSuccess;
}

void CDataFactory::ReleaseProviders() {
  DiskKeyMap<cache::CDataProvider> providers;
  {
    platform::ExclusiveLock lock(provider_map_lock_);
    providers.swap(provider_map_);
    pushed_providers_.Clear();
  }
  // As Close(1) does for each: the registration's user, then the map's
  // reference. Blocks go back while their records' heap still exists.
  for (const auto& [key, provider] : providers) {
    provider->CloseIndex();
    provider->Release();
  }
}

size_t CDataFactory::provider_count() {
  platform::SharedLock lock(provider_map_lock_);
  return provider_map_.size();
}

size_t CDataFactory::pushed_provider_count() {
  platform::SharedLock lock(provider_map_lock_);
  return pushed_providers_.size();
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

void* CDataFactory::AllocBlockBuffer() { return cache_.AllocBlockBuffer(); }

void CDataFactory::FreeBlockBuffer(void* buffer) { cache_.FreeBlockBuffer(buffer); }

void CDataFactory::OnDatagram(const SocketAddress* sender, const void* bytes, std::size_t length) {
  const peer::DatagramContext context{
      channel_.udp(), channel_.io_context(), *this, host_record_.discovery_value(),
      open_pushes_, *peer_options_.policy, peer_options_, channel_.logger()};
  peer::HandleDatagram(context, *sender, static_cast<const uint8_t*>(bytes), length);
}

cache::CDataProvider* CDataFactory::FindOpenedProvider(const uint8_t* key) {
  platform::SharedLock lock(provider_map_lock_);
  auto it = provider_map_.find(key);
  if (it == provider_map_.end() || pushed_providers_.Contains(it->second)) return nullptr;
  it->second->AddRef();
  return it->second;
}

cache::CDataProvider* CDataFactory::FindPulledProvider(const uint8_t* key) {
  platform::SharedLock lock(provider_map_lock_);
  auto it = provider_map_.find(key);
  if (it == provider_map_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

void CDataFactory::PluginHttpCallback() {
  host_->AddHttpHandler(kPluginName,
                        HttpHandler(BoundHandler{http_gate_, this, &CDataFactory::HandleVorEzoRoduvad}),
                        0);
}

void CDataFactory::ServerHttpCallback() {
  host_->AddHttpHandler(
      kBarserverName,
      HttpHandler(BarserverHandler{http_gate_, relay_}), 0);
}

bool CDataFactory::HandleVorEzoRoduvad(IHttpSession* session, http_verb verb, const char* target,
                                       std::size_t length) {
  const peer::VorEzoRoduvadContext context{channel_.server_endpoint(), *this, channel_.logger(),
                                           push_checks_.get()};
  return peer::HandleVorEzoRoduvad(context, session, verb, target, length);
}

Status CDataFactory::ForwardBarserver(IHttpSession* session, IHttpReqPack* request) {
  return peer::ForwardBarserver(*relay_, session, request);
}

Status CDataFactory::PluginCallback(void* context, PluginCallbackParam* param,
                                    const Allocator* allocator) {
  auto* factory = static_cast<CDataFactory*>(context);
  const peer::CallbackContext callback{
      factory->channel_, *factory->relay_, factory->call_event_, factory->host_record_,
      uint64_t{factory->capacity()} << cache::kBlockShift, factory->host_value_};
  return peer::RunPluginCallback(callback, param, allocator);
}

}  // namespace tarnwick::entry

// CDataFactory: the plug-in object, the one central object of the module.
//
// The host sees it through IPlugin (stop the network side, a provider per
// disk, synchronous list requests); the channel client through IFactory
// (replies, block buffers, datagrams). It owns the channel client, the
// provider map, the state the block caches share, the events synchronous
// requests wait on, and the host pointer. g_currentFactory names it for code
// that holds no reference.
//
// Life: constructed and started by TarnwickInit, then registered with the
// host, after which it lives until the process ends. Only a failed start or
// a failed registration ends it, through Destroy, which first cuts every
// path by which the host or a completion could still reach it.
//
// The host-facing endpoints are thin members here over src/peer/: the
// "VorEzoRoduvad" handler (vorezoroduvad_handler.h), the "barserver" handler
// and ForwardBarserver (barserver_relay.h) and PluginCallback
// (plugin_callback.h). Pushes for disks the host has not opened create
// providers; at most peer::kMaxPushedProviders of those exist at once, the
// least recently pushed to giving way (pushed_providers.h); the host's own
// disks are never among them. OnDatagram answers the peers' discovery and
// pull messages, pushes the blocks it holds and relays the pulls
// (datagram_handler.h); whom it may push and relay to is the address rule of
// the peer options (address_policy.h; by default this PC's own networks).
// A pushed block is stored only when the data server vouches for its bytes
// (push_check.h); the server is asked whether it vouches each time a tunnel
// connection is made, and pushes are then taken only for disks the host
// opened. Against a server without the digest route, pushes are taken as
// above, unchecked.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cache/block_cache.h"
#include "cache/cache_timings.h"
#include "cache/reply_completion.h"
#include "channel/channel_options.h"
#include "channel/memory_pool.h"
#include "channel/tcp_client.h"
#include "entry/disk_key_map.h"
#include "entry/handler_gate.h"
#include "peer/barserver_relay.h"
#include "peer/datagram_handler.h"
#include "peer/host_record.h"
#include "peer/open_pushes.h"
#include "peer/peer_options.h"
#include "peer/push_check.h"
#include "peer/pushed_providers.h"
#include "peer/vorezoroduvad_handler.h"
#include "platform/event.h"
#include "platform/srw_lock.h"
#include "tarnwick/callback_records.h"
#include "tarnwick/host.h"
#include "tarnwick/plugin.h"
#include "tarnwick/socket_address.h"

namespace tarnwick::cache {
class CDataProvider;
}

namespace tarnwick::entry {

// The name of the plug-in callback and of the peers' HTTP handler.
inline constexpr char kPluginName[] = "VorEzoRoduvad";
// The name of the HTTP handler that relays to the data server.
inline constexpr char kBarserverName[] = "barserver";

// The record free list keeps maxSegment times this many records.
inline constexpr uint16_t kRecordsPerSegmentBlock = 10;
// A list caller re-checks its flag at least this often.
inline constexpr uint32_t kListWaitMs = 800;

// The cache's own third base is how a provider's Close reaches the map, the
// fourth how a push reaches it, the fifth how a pull does.
class CDataFactory final : public IPlugin,
                           public IFactory,
                           private cache::ProviderRegistry,
                           private peer::PushedDiskSource,
                           private peer::PulledDiskSource {
 public:
  // `options` are the channel client's, `timings` the cache's and `peer`
  // the peer exchange's; production uses the defaults.
  CDataFactory(IPluginHost* host, const SocketAddress& server, uint32_t thread_count,
               const channel::ChannelOptions& options = channel::ChannelOptions(),
               const cache::CacheTimings& timings = cache::CacheTimings(),
               const peer::PeerOptions& peer = peer::PeerOptions());
  CDataFactory(const CDataFactory&) = delete;
  CDataFactory& operator=(const CDataFactory&) = delete;

  // Starts the aging thread, registers the plug-in callback, starts the
  // channel client and registers the HTTP handlers. 0, or the status that
  // stopped it (the object must then be destroyed). Called once.
  Status Start(uint64_t cache_bytes, uint16_t host_value);

  // The teardown: withdraws what the host holds, stops the channel client,
  // waits for every completion, ends the aging thread and frees the object.
  // Must not run on a thread of the plug-in.
  static void Destroy(CDataFactory* factory);

  // IPlugin.
  void Notify(uint32_t code) override;
  Status OpenProvider(const DiskDescriptor* descriptor, void* unused,
                      IDataProvider** provider) override;
  Status RequestList(const ListSink& sink, const DiskDescriptor* descriptor,
                     const char* text) override;

  // IFactory.
  void OnReply(void* reply_context, void* connection) override;
  void* AllocBlockBuffer() override;
  void FreeBlockBuffer(void* buffer) override;
  void OnDatagram(const SocketAddress* sender, const void* bytes, std::size_t length) override;

  // Takes `provider` out of the map and releases the map's reference; true
  // when the map named it (another provider of the same key stays).
  bool RemoveProvider(cache::CDataProvider* provider) override;

  // The barserver relay to the data server (barserver_relay.h).
  Status ForwardBarserver(IHttpSession* session, IHttpReqPack* request);

  IPluginHost* host() const { return host_; }
  channel::tcp_client& channel_client() { return channel_; }
  cache::BlockCache& block_cache() { return cache_; }
  uint32_t capacity() const { return cache_.capacity(); }
  uint16_t record_depth_limit() const { return cache_.record_depth_limit(); }
  uint16_t host_value() const { return host_value_; }
  // Registered providers at the moment, and how many of them pushes created.
  size_t provider_count();
  size_t pushed_provider_count();
  // The host record of plug-in callback command 260; the peer exchange reads
  // its discovery value.
  const peer::HostRecordStore& host_record() const { return host_record_; }
  uint32_t discovery_value() const { return host_record_.discovery_value(); }
  // Pushes to peers under way.
  size_t open_push_count() { return open_pushes_->size(); }
  // The checks of pushed blocks; null when the peer options turn them off.
  peer::PushChecks* push_checks() { return push_checks_.get(); }

 private:
  // Only Destroy frees the object.
  ~CDataFactory();

  void CacheAgingThread();
  // The teardown's end of the providers: each registered one is unregistered
  // as Close(1) would. Handles the host still holds keep their provider.
  void ReleaseProviders();
  // Register the HTTP handlers (host slot 7); results are not used.
  void PluginHttpCallback();
  void ServerHttpCallback();
  // The handler bodies and the plug-in callback, in src/peer/.
  bool HandleVorEzoRoduvad(IHttpSession* session, http_verb verb, const char* target,
                           std::size_t length);
  static Status PluginCallback(void* context, PluginCallbackParam* param,
                               const Allocator* allocator);
  // A push's provider: counted among the pushed ones when the push creates it.
  Status OpenPushedProvider(const DiskDescriptor* descriptor,
                            cache::CDataProvider** provider) override;
  // A checked push's provider: only one the host opened, never created.
  cache::CDataProvider* FindOpenedProvider(const uint8_t* key) override;
  // A pull's provider: only a registered one, never created.
  cache::CDataProvider* FindPulledProvider(const uint8_t* key) override;

  platform::SrwLock provider_map_lock_;
  DiskKeyMap<cache::CDataProvider> provider_map_;  // guarded by provider_map_lock_
  // The providers of provider_map_ that pushes created; guarded by
  // provider_map_lock_.
  peer::PushedProviders pushed_providers_;
  // The record free list, held-buffer count, LRU list, block pool, capacity
  // and record depth limit that every provider's cache shares.
  platform::Event aging_event_;
  cache::BlockCache cache_;
  // Stored by plug-in callback command 260 with its time, and read by the
  // peer exchange.
  peer::HostRecordStore host_record_;
  // The peer exchange's limits and address rule, and the record of the
  // pushes under way, which every push shares so that it outlives the object.
  peer::PeerOptions peer_options_;
  std::shared_ptr<peer::OpenPushes> open_pushes_;
  channel::tcp_client channel_;
  // Asked on every tunnel connect; stopped before the channel client.
  std::unique_ptr<peer::PushChecks> push_checks_;
  // Every relay to the data server goes through it (the HTTP handler's
  // copies, ForwardBarserver, command 258), each kind under its cap; shared so
  // that the handler copies the host keeps may outlive the object.
  std::shared_ptr<peer::BarserverRelay> relay_;
  IPluginHost* const host_;
  platform::Event list_event_;
  platform::Event call_event_;
  uint16_t host_value_ = 0;

  // The lifecycle's own state.
  cache::ReplyCompletion completion_;
  // Shared with every HTTP handler copy the host holds.
  std::shared_ptr<HandlerGate> http_gate_;
  // Set by the aging thread as it ends; shared so that it outlives the object.
  std::shared_ptr<platform::Event> aging_ended_;
  bool aging_started_ = false;
  bool callback_registered_ = false;
};

// The one plug-in object, or null. Written by construction and the teardown.
extern std::atomic<CDataFactory*> g_currentFactory;

}  // namespace tarnwick::entry

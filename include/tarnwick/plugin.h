// The plug-in's objects as the host and the channel client call them:
// IPlugin (the registered plug-in object), IFactory (the plug-in object as the
// channel client sees it), and a data provider's two interfaces, MyPointMgr
// (its reference count) and IDataProvider (what the host reads through).
//
// Slots are virtual-table positions from 0 and part of the binary interface.
// None of these has a virtual destructor: IPlugin and IFactory objects live
// until the process ends, providers go with their last Release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarnwick/callbacks.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/request_records.h"
#include "tarnwick/socket_address.h"
#include "tarnwick/status.h"

namespace tarnwick {

class IDataProvider;

// IPlugin::Notify code: stop the network side.
inline constexpr uint32_t kNotifyStopNetwork = 0;

class IPlugin {
 public:
  // 0: kNotifyStopNetwork stops the network side; other codes do nothing.
  virtual void Notify(uint32_t code) = 0;
  // 1: the disk's provider, holding one reference for the caller (given back
  // with IDataProvider::Close). `unused` is not read.
  virtual Status OpenProvider(const DiskDescriptor* descriptor, void* unused,
                              IDataProvider** provider) = 0;
  // 2: a synchronous list request for the descriptor's application; `sink`
  // receives the answer. `text` may be null or empty.
  virtual Status RequestList(const ListSink& sink, const DiskDescriptor* descriptor,
                             const char* text) = 0;

 protected:
  ~IPlugin() = default;
};

// Called by the plug-in's own channel client. Its reply contexts and
// connections stay opaque here.
class IFactory {
 public:
  // 0: the one completion of a request; `connection` is null off the I/O threads.
  virtual void OnReply(void* reply_context, void* connection) = 0;
  // 1: a block buffer of 131072 bytes, or null.
  virtual void* AllocBlockBuffer() = 0;
  // 2: gives a block buffer back.
  virtual void FreeBlockBuffer(void* buffer) = 0;
  // 3: a datagram from a peer; valid during the call only.
  virtual void OnDatagram(const SocketAddress* sender, const void* bytes, std::size_t length) = 0;

 protected:
  ~IFactory() = default;
};

class MyPointMgr {
 public:
  // 0: adds one reference; the new count.
  virtual int32_t AddRef() = 0;
  // 1: drops one reference; the new count. At 0 the provider is destroyed.
  virtual int32_t Release() = 0;

 protected:
  ~MyPointMgr() = default;
};

class IDataProvider {
 public:
  // 0: drops the host's reference; a non-zero `flag` first unregisters the disk.
  virtual void Close(uint32_t flag) = 0;
  // 1: reads `params` for `request`. kStatusPending: exactly one completion
  // (IPluginHost slot 1) follows, possibly before Read returns; a negative
  // status: none does.
  virtual Status Read(HostReadRequest* request, const ReadParams* params) = 0;

 protected:
  ~IDataProvider() = default;
};

}  // namespace tarnwick

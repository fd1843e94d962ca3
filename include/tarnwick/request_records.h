// Request records: the caller-owned records that the channel client carries to
// the data server. Every record begins with the same 8-byte header, and bytes
// 24 to 31 of a record are its request parameter (the first 8 payload bytes of
// a submitted request); the other bytes belong to the record's kind:
//
//   HostReadRequest       the host's read (type 3, non-zero size word)
//   BlockFetch            the cache's fetch of one block (type 3, size word 0)
//   ListRequest           a list request (type 12)
//   ChannelCallbackRequest / ChannelWaitRequest
//                         channel requests of the plug-in callback (type 0x80, kind 0x10)
//
// A record must stay valid until its request has been completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwick/callbacks.h"
#include "tarnwick/status.h"

namespace tarnwick {

struct PluginCallbackParam;

// Types (header byte 0).
inline constexpr uint8_t kRequestTypeData = 3;
inline constexpr uint8_t kRequestTypeList = 12;
inline constexpr uint8_t kRequestTypePluginMessage = 0x80;

// Kinds of plug-in messages (header byte 1 with type 0x80).
inline constexpr uint8_t kMessageKindChannel = 0x10;
inline constexpr uint8_t kMessageKindUnsolicited = 0x20;

// Origins of a BlockFetch (header byte 1 with type 3).
inline constexpr uint8_t kFetchOriginDemand = 0;
inline constexpr uint8_t kFetchOriginDemandClass254 = 1;
inline constexpr uint8_t kFetchOriginReadAhead = 2;

// Flags (header bytes 2 and 3).
inline constexpr uint16_t kRequestFlagCallbackForm = 0x1;  // channel request: callback form
inline constexpr uint16_t kRequestFlagDone = 0x8;          // set by the completion
inline constexpr uint16_t kRequestFlagNoData = 0x200;      // host read: succeed without data

// Request class of a host read that is served without promotion and read-ahead.
inline constexpr uint64_t kRequestClass254 = 254;

struct RequestHeader {
  uint8_t type;
  uint8_t kind;    // origin of a data request, kind of a plug-in message
  uint16_t flags;
  uint32_t size;   // 0 only in a BlockFetch; otherwise the record's size in bytes
};

static_assert(offsetof(RequestHeader, type) == 0);
static_assert(offsetof(RequestHeader, kind) == 1);
static_assert(offsetof(RequestHeader, flags) == 2);
static_assert(offsetof(RequestHeader, size) == 4);
static_assert(sizeof(RequestHeader) == 8);

inline constexpr std::size_t kRequestParameterOffset = 24;

// The request parameter of the record that `header` begins.
inline uint64_t ReadRequestParameter(const RequestHeader* header) {
  uint64_t parameter;
  std::memcpy(&parameter, reinterpret_cast<const unsigned char*>(header) + kRequestParameterOffset,
              sizeof parameter);
  return parameter;
}

// The host's read. The host may make its record longer; the plug-in uses only
// the fields named here and hands the record back through IPluginHost slot 1.
struct HostReadRequest {
  RequestHeader header;    // type 3; flags may hold kRequestFlagNoData
  uint8_t reserved0[16];
  uint64_t disk_size;      // request parameter
  uint64_t request_class;  // kRequestClass254 or any other
  uint8_t reserved1[36];
  uint32_t read_length;    // as in the read parameters
  uint8_t reserved2[8];
  uint64_t read_offset;    // as in the read parameters
};

static_assert(offsetof(HostReadRequest, header) == 0);
static_assert(offsetof(HostReadRequest, disk_size) == kRequestParameterOffset);
static_assert(offsetof(HostReadRequest, request_class) == 32);
static_assert(offsetof(HostReadRequest, read_length) == 76);
static_assert(offsetof(HostReadRequest, read_offset) == 88);
static_assert(sizeof(HostReadRequest) == 96);

// The cache's fetch of one block; its batch and block are the cache's own.
struct BlockFetch {
  RequestHeader header;  // type 3, origin kFetchOrigin*, flags 0, size 0
  uint8_t reserved0[16];
  uint64_t limit;        // request parameter: the disk size
  uint8_t reserved1[8];
  void* batch;
  void* block;
};

static_assert(offsetof(BlockFetch, header) == 0);
static_assert(offsetof(BlockFetch, limit) == kRequestParameterOffset);
static_assert(offsetof(BlockFetch, batch) == 40);
static_assert(offsetof(BlockFetch, block) == 48);
static_assert(sizeof(BlockFetch) == 56);

// A list request. Zero everywhere but the fields below; the application id
// and the zero result travel as the request parameter.
struct ListRequest {
  RequestHeader header;  // type 12, kind 0, flags 0 until kRequestFlagDone, size 72
  const ListSink* sink;  // null when the sink is empty
  uint8_t reserved0[8];
  uint32_t app_id;
  Status result;         // written by the completion
  uint8_t reserved1[40];
};

static_assert(offsetof(ListRequest, header) == 0);
static_assert(offsetof(ListRequest, sink) == 8);
static_assert(offsetof(ListRequest, app_id) == kRequestParameterOffset);
static_assert(offsetof(ListRequest, result) == 28);
static_assert(sizeof(ListRequest) == 72);

// A channel request completed through a callable, which the record holds.
struct ChannelCallbackRequest {
  RequestHeader header;           // type 0x80, kind 0x10, kRequestFlagCallbackForm, size 80
  ChannelCompletion* completion;  // points at `held`
  ChannelCompletion held;
};

static_assert(offsetof(ChannelCallbackRequest, header) == 0);
static_assert(offsetof(ChannelCallbackRequest, completion) == 8);
static_assert(offsetof(ChannelCallbackRequest, held) == 16);
static_assert(sizeof(ChannelCallbackRequest) == 80);

// A channel request whose caller waits for kRequestFlagDone; the answer's data
// goes into a buffer of the host's allocator, named in the parameter record.
struct ChannelWaitRequest {
  RequestHeader header;          // type 0x80, kind 0x10, flags 0 until done, size 32
  const Allocator* allocator;
  Status result;                 // written by the completion
  uint32_t reserved;
  PluginCallbackParam* param;
};

static_assert(offsetof(ChannelWaitRequest, header) == 0);
static_assert(offsetof(ChannelWaitRequest, allocator) == 8);
static_assert(offsetof(ChannelWaitRequest, result) == 16);
static_assert(offsetof(ChannelWaitRequest, param) == 24);
static_assert(sizeof(ChannelWaitRequest) == 32);

}  // namespace tarnwick

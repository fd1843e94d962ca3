// The records of the plug-in callback (IPluginHost slot 10): the parameter
// record of every call, the inputs and outputs of its commands, and the
// message record of a named server message (IPluginHost slot 11), which has the
// layout of a parameter record of command 37.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarnwick/callbacks.h"
#include "tarnwick/status.h"

namespace tarnwick {

class IHttpSession;
class IHttpReqPack;

// Commands of the plug-in callback.
inline constexpr uint16_t kCommandChannelRequest = 35;  // named request to the data server
inline constexpr uint16_t kCommandServerMessage = 37;   // a named server message
inline constexpr uint16_t kCommandServerAddress = 257;  // 16 bytes of the server's address
inline constexpr uint16_t kCommandBarserverRelay = 258;  // input: BarserverRelayInput
inline constexpr uint16_t kCommandPluginInfo = 259;     // output: PluginInfo
inline constexpr uint16_t kCommandHostRecord = 260;     // input: HostRecord
inline constexpr uint16_t kCommandReserved261 = 261;    // refused as unsupported

// PluginCallbackParam flags: command 35 sends without waiting and logs the answer.
inline constexpr uint8_t kCallbackFlagNoWait = 0x1;

// The host's parameter record (the host calls it _PluginCallbackParam).
struct PluginCallbackParam {
  uint16_t command;
  uint8_t reserved;
  uint8_t flags;            // kCallbackFlagNoWait
  uint32_t output_length;   // written by the plug-in: bytes placed at `output`
  const void* input;        // may be null
  void* output;             // preset by the host, or set from the host's allocator
  uint32_t input_length;
  uint32_t output_capacity;  // size of a preset buffer; set with an allocated one
};

static_assert(offsetof(PluginCallbackParam, command) == 0);
static_assert(offsetof(PluginCallbackParam, flags) == 3);
static_assert(offsetof(PluginCallbackParam, output_length) == 4);
static_assert(offsetof(PluginCallbackParam, input) == 8);
static_assert(offsetof(PluginCallbackParam, output) == 16);
static_assert(offsetof(PluginCallbackParam, input_length) == 24);
static_assert(offsetof(PluginCallbackParam, output_capacity) == 28);
static_assert(sizeof(PluginCallbackParam) == 32);

// A plug-in callback: the context given at registration, the parameter record
// and the host's allocator (may be empty) → status.
using PluginCallbackFn = Status (*)(void* context, PluginCallbackParam* param,
                                    const Allocator* allocator);

// Last argument of IPluginHost slot 10.
inline constexpr uint32_t kPluginCallbackRegister = 0;
inline constexpr uint32_t kPluginCallbackWithdraw = 1;

// Input of command 35. The host's buffers need stay valid only during the call.
struct ChannelRequest {
  ChannelCompletion completion;  // may be empty
  const char* name;              // NUL-terminated, at most kChannelNameMaxLength characters
  const void* data;
  uint32_t data_length;
  uint32_t reserved;
};

inline constexpr uint32_t kChannelRequestMinInput = 88;
inline constexpr std::size_t kChannelNameMaxLength = 250;

static_assert(offsetof(ChannelRequest, completion) == 0);
static_assert(offsetof(ChannelRequest, name) == 64);
static_assert(offsetof(ChannelRequest, data) == 72);
static_assert(offsetof(ChannelRequest, data_length) == 80);
static_assert(sizeof(ChannelRequest) == kChannelRequestMinInput);

// Input of command 258.
struct BarserverRelayInput {
  IHttpSession* session;
  IHttpReqPack* request;  // neither retargeted nor released by the relay
};

static_assert(offsetof(BarserverRelayInput, session) == 0);
static_assert(offsetof(BarserverRelayInput, request) == 8);
static_assert(sizeof(BarserverRelayInput) == 16);

// Ports reported by command 259: the UDP port of peer messaging, then two more.
inline constexpr uint16_t kPluginInfoPorts[3] = {48715, 48600, 48603};

// Output of command 259.
struct PluginInfo {
  uint64_t cache_bytes;        // capacity in blocks times 131072
  uint16_t host_value;         // PluginInitParam::host_value
  uint16_t ports[3];           // kPluginInfoPorts
  uint8_t server_address[16];  // as command 257: the first 16 bytes of a SocketAddress
};

static_assert(offsetof(PluginInfo, cache_bytes) == 0);
static_assert(offsetof(PluginInfo, host_value) == 8);
static_assert(offsetof(PluginInfo, ports) == 10);
static_assert(offsetof(PluginInfo, server_address) == 16);
static_assert(sizeof(PluginInfo) == 32);

// Input of command 260, stored by the plug-in for peer discovery.
struct HostRecord {
  uint8_t reserved[20];      // stored, not read
  uint32_t discovery_value;  // compared with the group value of a discovery message
};

static_assert(offsetof(HostRecord, discovery_value) == 20);
static_assert(sizeof(HostRecord) == 24);

// The message record of IPluginHost slot 11. All bytes not named are zero.
struct ServerMessageRecord {
  uint16_t command;  // kCommandServerMessage
  uint8_t reserved0[6];
  const void* data;  // valid during the call only
  uint8_t reserved1[8];
  uint32_t length;
  uint32_t reserved2;
};

static_assert(offsetof(ServerMessageRecord, command) == 0);
static_assert(offsetof(ServerMessageRecord, data) == 8);
static_assert(offsetof(ServerMessageRecord, length) == 24);
static_assert(sizeof(ServerMessageRecord) == 32);
// Same places as in a parameter record of command 37.
static_assert(offsetof(ServerMessageRecord, command) == offsetof(PluginCallbackParam, command));
static_assert(offsetof(ServerMessageRecord, data) == offsetof(PluginCallbackParam, input));
static_assert(offsetof(ServerMessageRecord, length) == offsetof(PluginCallbackParam, input_length));
static_assert(sizeof(ServerMessageRecord) == sizeof(PluginCallbackParam));

}  // namespace tarnwick

// The plug-in callback "VorEzoRoduvad": the host's commands to the plug-in.
//
//   35   a named request to the data server (input ChannelRequest, at least
//        88 bytes). Param flag kCallbackFlagNoWait: sent at once, the answer
//        only logged at level 2. Else a non-empty completion in the input:
//        sent at once, the completion (a copy of it) gets the answer. Else,
//        with an allocator, the call waits for the answer, whose data goes
//        into a buffer of the allocator named as the output; the result is
//        the answer's status (0xC000009A when no buffer could be had), and
//        0xC0000120 when the channel client stops meanwhile. Without any of
//        these 0xC000000D. A refused submission returns its status at once
//        and the completion is never called.
//   37   0
//   257  the first 16 bytes of the data server's SocketAddress (output)
//   258  the barserver relay of the input's session and request (neither
//        retargeted nor released); its status
//   259  PluginInfo (output)
//   260  the host record (input, at least 24 bytes) is stored; 0
//   261, any other  0x800C000C
//
// Commands 35, 258, 260 and 261 answer 0xC000000D for a null input or one
// shorter than their minimum. Outputs come from ProvideOutput
// (output_provision.h); on its failure nothing is written.
//
// The host may call from several threads at once. A waiting call re-checks
// its own record at least every kCallWaitMs: the call event is pulsed for
// every waiting call's completion and is only a hint.
#pragma once

#include <cstdint>

#include "peer/host_record.h"
#include "platform/event.h"
#include "tarnwick/callback_records.h"
#include "tarnwick/callbacks.h"
#include "tarnwick/status.h"

namespace tarnwick::channel {
class tcp_client;
}
namespace tarnwick::log {
class Logger;
}

namespace tarnwick::peer {

class BarserverRelay;

inline constexpr uint32_t kCallWaitMs = 800;
// Bytes of an answer that the log line of kCallbackFlagNoWait shows.
inline constexpr uint32_t kLoggedAnswerMax = 128;
// The inputs of commands 258, 260 and 261 must be at least this long.
inline constexpr uint32_t kRelayInputMin = sizeof(BarserverRelayInput);
inline constexpr uint32_t kHostRecordInputMin = sizeof(HostRecord);
inline constexpr uint32_t kReserved261InputMin = 24;

// What the commands reach of the plug-in object.
struct CallbackContext {
  channel::tcp_client& channel;
  BarserverRelay& relay;  // command 258, under the callers' own cap
  platform::Event& call_event;  // pulsed by the completion of a waiting request
  HostRecordStore& host_record;
  uint64_t cache_bytes;  // capacity in blocks times 131072
  uint16_t host_value;   // the value the host gave at start
};

Status RunPluginCallback(const CallbackContext& context, PluginCallbackParam* param,
                         const Allocator* allocator);

// The plug-in's own completion of kCallbackFlagNoWait: logs the answer at
// level 2 through `logger`.
ChannelCompletion AnswerLogger(log::Logger* logger);

}  // namespace tarnwick::peer

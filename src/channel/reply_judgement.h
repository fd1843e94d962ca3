// How a connection judges what the server sends: which frame a header
// starts, and the status that a reply gives its request.
#pragma once

#include <cstdint>

#include "channel/frame_header.h"
#include "tarnwick/status.h"

namespace tarnwick::channel {

enum class HeaderKind {
  kReply,          // answers a request in flight on the connection
  kUnsolicited,    // id 0 and mf 0x80: a message the server sends on its own
  kProtocolError,  // anything else: the connection is dropped, the body never read
};

// `id_in_flight` tells whether a request with the header's id awaits its
// reply on the connection; it is not consulted for id 0.
constexpr HeaderKind JudgeHeader(const FrameHeader& header, bool id_in_flight) {
  if (header.id != 0) return id_in_flight ? HeaderKind::kReply : HeaderKind::kProtocolError;
  return SplitFunctionWord(header.fn).mf == kTypeMessage ? HeaderKind::kUnsolicited
                                                         : HeaderKind::kProtocolError;
}

// The status of a reply (or unsolicited message, id 0) whose body, if it has
// one, has been read in full. `request_type` is the mf of the request as it
// was sent. A body gives 0; an empty unsolicited message kStatusNoData; an
// empty reply its own fn when negative, else by type: list requests
// kStatusNoData for fn 255, plug-in messages fn itself, and otherwise
// kStatusEmptyReply.
Status JudgeReply(const FrameHeader& reply, uint8_t request_type);

}  // namespace tarnwick::channel

// Turns one request frame of a tunnel connection into the reply it is owed.
//
// Data requests (mf 3): u64 disk size, then the read parameters (u8 length
// L at 0, u32 read length at 4, u64 offset at 16, disk key at 24..43). An
// unknown key is answered with fn 0xC0000034; an empty read, or one that
// reaches past the image, with fn 0xC0000011.
// List requests (mf 12): u64 parameter whose low 32 bits are the
// application id; answered with the catalogue lines of that application, or
// with fn 255 and no body when it has no disk.
// Named messages (mf 0x80): "echo" answers its data (an empty reply with
// fn 0 when there is none); any other name gets fn 0xC00000BB.
// Answers with a body carry the request's own fn; every reply carries the
// request's id.
//
// A frame that cannot be a request (id 0, an unknown mf, a payload too short
// for what it claims) gives a reason to close the connection instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/frame_header.h"
#include "server/pending_reply.h"

namespace tarnwick::server {

class DiskCatalogue;
class ServerStats;

// Size of the read parameters that a data request must carry at least.
inline constexpr uint8_t kMinReadParameters = 44;

// Decodes the frame with `header` and its `header.length` payload bytes.
// Returns null with `*reply` filled in, or the reason why the connection
// must close. Counts decoded requests in `stats`, data requests also for the
// PC whose slot is `pc` (ServerStats::PcSlot).
const char* DecodeRequest(const channel::FrameHeader& header, const uint8_t* payload,
                          const DiskCatalogue& catalogue, ServerStats& stats, size_t pc,
                          PendingReply* reply);

}  // namespace tarnwick::server

// Counting the blocks that peers push to this PC: the plug-in's
// "VorEzoRoduvad" HTTP handler, wrapped by the host.
//
// The wrapper calls the plug-in's handler as the host would. For a POST it
// hands the handler a session of its own that passes every call through to
// the real one and keeps the answer; when that answer is the plug-in's
// "stored" answer to post_file_data ({"code":"0x0","cmd":"post_file_data"}),
// the body it was given is a valid push (the plug-in checked it), and the
// wrapper records the push's disk key and block offset in the tally before
// the answer reaches the real session. The plug-in's refusals of valid
// pushes (0x80096010, 0x8000000A) and its stored answers are counted per
// disk by kind (BlockTally::RecordPushAnswer). A PushWatcher, when given,
// hears of every answer to a valid push, after the tally has counted it.
// Other requests reach the handler with the real session untouched.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "host/http_handler_table.h"
#include "host/program/block_tally.h"
#include "tarnwick/callbacks.h"

namespace tarnwick::host {

inline constexpr char kPeerHandlerName[] = "VorEzoRoduvad";
inline constexpr std::string_view kStoredPushAnswer = "{\"code\":\"0x0\",\"cmd\":\"post_file_data\"}";
// How the plug-in's refusals of a checked push begin.
inline constexpr std::string_view kBadDigestPushAnswer = "{\"code\":\"0x80096010\",";
inline constexpr std::string_view kPendingPushAnswer = "{\"code\":\"0x8000000A\",";

// How the plug-in answered a valid push: it stored the block; it could not
// decide yet whether the bytes are the disk's (0x8000000A: the server's
// word is on its way, a later push may be taken); or it refused it for good
// (not the disk's bytes, already held, no memory, ...).
enum class PushOutcome { kStored, kUndecided, kRefused };

// Where a push came from and how fast.
struct PushFrom {
  // The pusher's IPv4 address as a number (first dotted part most
  // significant); 0 when the push did not come over IPv4 through this
  // host's HTTP server.
  uint32_t address = 0;
  // The request's bytes, and how long they took to come after the request
  // before them on the same connection (or after its start); 0 when not
  // known. A pusher sends a connection's blocks one after the other, so
  // this is the rate its link gives the connection.
  uint64_t bytes = 0;
  std::chrono::microseconds arrival{0};
};

// Told of the plug-in's answer to each valid push. Any thread; must not
// block.
class PushWatcher {
 public:
  virtual void OnPushAnswered(const uint8_t (&key)[kDiskKeySize], uint64_t offset,
                              PushOutcome outcome, const PushFrom& from) = 0;

 protected:
  ~PushWatcher() = default;
};

// The key, block offset and data length of a post_file_data body:
// descriptor of d bytes (byte 0 = d, at least 44, the key at 24), the u64
// offset at d, a u32 length at d + 12 and that many bytes. False for a body
// of another shape. `data_length` may be null.
bool ReadPushedBlock(const uint8_t* body, size_t length, uint8_t (&key)[kDiskKeySize],
                     uint64_t* offset, uint32_t* data_length = nullptr);

// `handler`, with the pushes it stores recorded in `tally`, which outlives
// the result, as does `watcher` (null: none).
HttpHandler TallyPushes(const HttpHandler& handler, BlockTally* tally,
                        PushWatcher* watcher = nullptr);

// Replaces the handler registered under kPeerHandlerName by its tallied
// form; false when there is none.
bool TallyPeerPushes(HttpHandlerTable& handlers, BlockTally* tally,
                     PushWatcher* watcher = nullptr);

}  // namespace tarnwick::host

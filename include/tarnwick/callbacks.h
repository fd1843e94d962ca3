// The named callables of the interface: one Callable signature per use.
// Each is a 64-byte Callable (callable.h) and crosses by reference or pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarnwick/callable.h"
#include "tarnwick/http_verb.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"

namespace tarnwick {

class IHttpSession;

// An HTTP handler registered with IPluginHost slot 7: the session, the request
// method, the request target and its length in characters. True when the
// handler answered the request.
using HttpHandler =
    Callable<bool(IHttpSession* session, http_verb verb, const char* target, std::size_t length)>;

// The host's allocator: a buffer of `bytes` bytes, or null. Handed to the
// plug-in callback; a channel request in the waiting form keeps a pointer to it.
using Allocator = Callable<void*(std::size_t bytes)>;

// The holder that goes with a named server message (IPluginHost slot 11): an
// allocator, as a plug-in callback receives one with its parameter record, so
// that a host can hand the message on to the callback registered under the
// name. The plug-in passes an empty one.
using ServerMessageCallback = Allocator;

// The completion of a channel request (plug-in callback command 35): the
// reply's status, its data and their length. Called once; the data is valid
// during the call only.
using ChannelCompletion = Callable<void(Status status, const void* data, uint32_t length)>;

// The completion of IHttpSession::SendRaw: 0 or the error code of the send,
// the error text, the bytes sent. Called once, on any thread; then destroyed.
using SendCompletion = Callable<bool(int32_t code, const char* message, std::size_t bytes)>;

// Receives bytes or text in pieces (IHttpReqPack Serialize and GetSummary).
using ByteSink = Callable<void(const char* data, std::size_t length)>;

// Receives the answer of a list request: its data and its status block. The
// value returned becomes the result of the list request.
using ListSink = Callable<Status(const void* data, const StatusBlock* status)>;

}  // namespace tarnwick

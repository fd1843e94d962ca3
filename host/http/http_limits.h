// The limits of the host's HTTP server, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tarnwick::host {

// The largest request body the server takes; a larger one is answered with
// 413 and the connection is closed.
inline constexpr std::size_t kHttpBodyLimit = 8u * 1024u * 1024u;

// The longest request target (path and query) the server takes; a longer
// one is answered with 414 and the connection is closed.
inline constexpr std::size_t kHttpTargetLimit = 8u * 1024u;

// The largest request head (request line and header fields) the server
// takes; a larger one is answered with 431 (414 when the target alone is
// too long) and the connection is closed.
inline constexpr std::size_t kHttpHeadLimit = 16u * 1024u;

// How long a connection may wait for the next request (and then for its
// body) before the server closes it.
inline constexpr std::chrono::milliseconds kHttpIdleLimit = std::chrono::seconds(60);

// When the server closes a connection it stops sending first and reads what
// the client still sends for at most this long, so that the client gets the
// answer instead of a reset.
inline constexpr std::chrono::milliseconds kHttpLingerLimit = std::chrono::seconds(2);

// The most one read of a request body takes in (Beast reads no more at
// once). Without room for it the read buffer keeps the size the head
// needed, and a 128 KiB push would take hundreds of reads.
inline constexpr std::size_t kHttpBodyReadChunk = 64u * 1024u;

// Threads that run the sockets (handlers have threads of their own).
inline constexpr unsigned kHttpSocketThreads = 2;

// Threads on which handlers are called, unless the server is told otherwise.
inline constexpr unsigned kHttpHandlerThreads = 8;

}  // namespace tarnwick::host

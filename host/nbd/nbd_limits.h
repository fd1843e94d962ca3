// The NBD server's limits: what one client may make it hold at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwick::host::nbd {

// Option data longer than this ends the connection (names are at most 4096
// bytes; no option this server knows needs more).
inline constexpr uint32_t kMaxOptionLength = 16 * 1024;
// The handshake, from the greeting to the chosen export, must end within
// this; a client that has not chosen by then is closed, so that clients
// that never finish cannot hold connections (qemu-nbd waits as long).
inline constexpr std::chrono::milliseconds kHandshakeLimit = std::chrono::seconds(10);
// The longest export name a client can ask for.
inline constexpr size_t kMaxExportName = 4096;
// The longest read or write a request may ask for; longer reads are refused
// with EINVAL, longer writes end the connection (their payload would have to
// be read).
inline constexpr uint32_t kMaxPayloadLength = 32 * 1024 * 1024;
// Advertised as the preferred block size: the plug-in caches 128 KiB blocks.
inline constexpr uint32_t kPreferredBlockSize = 128 * 1024;
// Per connection: requests taken but not yet answered, and the bytes their
// replies hold. A request beyond either waits, and the connection reads no
// further request until it fits.
inline constexpr uint32_t kMaxRequestsInFlight = 64;
inline constexpr uint64_t kMaxBytesInFlight = 64ull * 1024 * 1024;
// The server's threads that run the sockets and the reads (see IoLanes).
inline constexpr unsigned kIoThreads = 4;

}  // namespace tarnwick::host::nbd

// Socket options that Boost.Asio does not offer.
#pragma once

#include <cstdint>

namespace tarnwick::platform {

#if defined(_WIN32)
using NativeSocket = uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Switches TCP keep-alive on (or off) with the idle time before the first
// probe and the interval between probes, in milliseconds, in one call where
// the system allows (SIO_KEEPALIVE_VALS). Returns 0 or the socket error
// number (WSAGetLastError or errno) for boost::system::system_category().
int SetTcpKeepAlive(NativeSocket socket, bool on, uint32_t time_ms, uint32_t interval_ms);

}  // namespace tarnwick::platform

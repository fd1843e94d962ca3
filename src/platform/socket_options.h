// Socket options that Boost.Asio does not offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
// Linux counts both times in whole seconds: they are rounded up, and at
// least one second.
int SetTcpKeepAlive(NativeSocket socket, bool on, uint32_t time_ms, uint32_t interval_ms);

// Lets a listening socket, before its bind, take its port while connections
// of an earlier listener on it still linger (TIME_WAIT), but never beside a
// listener that is still open. POSIX: SO_REUSEADDR, which means exactly that
// there. Windows: nothing, since its SO_REUSEADDR would let a second listener
// share the port, and its plain bind already ignores lingering connections.
// Returns 0 or the socket error number.
int AllowListenerRestart(NativeSocket socket);

// Ties a socket to the network interface of that name, so that what it
// sends, broadcasts included, leaves through that interface only. Linux:
// SO_BINDTODEVICE. Windows: nothing (there a bind to the interface's own
// address is what picks the interface); returns 0. Returns 0 or the socket
// error number.
int BindToInterface(NativeSocket socket, const std::string& name);

// Keep-alive as the system reports it, the times in whole seconds.
struct TcpKeepAlive {
  bool on;
  // Nothing where the system does not report them (Wine does not).
  std::optional<uint32_t> time_s;
  std::optional<uint32_t> interval_s;
};

// Reads the keep-alive settings back: SO_KEEPALIVE, then TCP_KEEPIDLE and
// TCP_KEEPINTVL (on Windows TCP_KEEPALIVE and TCP_KEEPINTVL, from Windows 10
// 1709 on). Returns 0 or the socket error number.
int GetTcpKeepAlive(NativeSocket socket, TcpKeepAlive* out);

}  // namespace tarnwick::platform

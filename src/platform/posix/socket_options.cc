// TCP keep-alive on Linux: three socket options, the times in whole seconds.
#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarnwick::platform {

namespace {

// Linux counts keep-alive times in seconds and refuses 0; round up so that a
// probe never comes earlier than asked.
int Seconds(uint32_t milliseconds) {
  // Dividing before rounding up cannot overflow, as adding 999 first could: 1500 ms gives 1 + 1 =
  // 2 s, 2000 ms gives 2 s.
  uint32_t seconds = milliseconds / 1000u + (milliseconds % 1000u != 0 ? 1u : 0u);
  return seconds == 0 ? 1 : static_cast<int>(seconds);
}

int Set(int socket, int level, int name, int value) {
  return setsockopt(socket, level, name, &value, sizeof(value)) == 0 ? 0 : errno;
}

int Get(int socket, int level, int name, int* value) {
  socklen_t length = sizeof(*value);
  return getsockopt(socket, level, name, value, &length) == 0 ? 0 : errno;
}

}  // namespace

int SetTcpKeepAlive(NativeSocket socket, bool on, uint32_t time_ms, uint32_t interval_ms) {
  // Switching off ignores both times and leaves those already set on the socket.
  if (!on) return Set(socket, SOL_SOCKET, SO_KEEPALIVE, 0);
  // The times go in before keep-alive is switched on, so probing does not start with the old ones.
  // A failure returns the errno value at once and keeps SO_KEEPALIVE as it was, but the idle time
  // may already have changed.
  if (int rc = Set(socket, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(time_ms)); rc != 0) return rc;
  if (int rc = Set(socket, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(interval_ms)); rc != 0) return rc;
  return Set(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
}

int GetTcpKeepAlive(NativeSocket socket, TcpKeepAlive* out) {
  // Locals collect all three values, so *out is written only when every read succeeds.
  int on = 0, idle = 0, interval = 0;
  if (int rc = Get(socket, SOL_SOCKET, SO_KEEPALIVE, &on); rc != 0) return rc;
  if (int rc = Get(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle); rc != 0) return rc;
  if (int rc = Get(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval); rc != 0) return rc;
  out->on = on != 0;
  out->time_s = static_cast<uint32_t>(idle);
  out->interval_s = static_cast<uint32_t>(interval);
  return 0;
}

// Call this before bind, which is where SO_REUSEADDR takes effect.
int AllowListenerRestart(NativeSocket socket) {
  const int on = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

int BindToInterface(NativeSocket socket, const std::string& name) {
  return setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                    static_cast<socklen_t>(name.size() + 1)) == 0
             ? 0
             : errno;
}

}  // namespace tarnwick::platform

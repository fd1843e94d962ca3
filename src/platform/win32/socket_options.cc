// TCP keep-alive on Windows: one SIO_KEEPALIVE_VALS control call.
#include "platform/socket_options.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace tarnwick::platform {

namespace {

// From ws2ipdef.h of current SDKs; mingw-w64 does not define them yet.
constexpr int kTcpKeepAlive = 3;
constexpr int kTcpKeepInterval = 17;

// BOOL options may come back in fewer bytes than an int; the rest stays 0.
int Get(NativeSocket socket, int level, int name, int* value) {
  int length = sizeof(*value);
  *value = 0;
  if (getsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<char*>(value),
                 &length) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

}  // namespace

int SetTcpKeepAlive(NativeSocket socket, bool on, uint32_t time_ms, uint32_t interval_ms) {
  tcp_keepalive values;
  values.onoff = on ? 1 : 0;
  values.keepalivetime = time_ms;
  values.keepaliveinterval = interval_ms;
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0,
               &returned, nullptr, nullptr) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

int GetTcpKeepAlive(NativeSocket socket, TcpKeepAlive* out) {
  int on = 0;
  if (int rc = Get(socket, SOL_SOCKET, SO_KEEPALIVE, &on); rc != 0) return rc;
  out->on = on != 0;
  out->time_s.reset();
  out->interval_s.reset();
  int idle = 0, interval = 0;
  int rc = Get(socket, IPPROTO_TCP, kTcpKeepAlive, &idle);
  if (rc == 0) rc = Get(socket, IPPROTO_TCP, kTcpKeepInterval, &interval);
  if (rc == WSAENOPROTOOPT) return 0;
  if (rc != 0) return rc;
  out->time_s = static_cast<uint32_t>(idle);
  out->interval_s = static_cast<uint32_t>(interval);
  return 0;
}

int AllowListenerRestart(NativeSocket) { return 0; }

int BindToInterface(NativeSocket, const std::string&) { return 0; }

}  // namespace tarnwick::platform

/*
 * Turns console control events into one Win32 event, which BlockStopSignals creates, the handler
 * sets and WaitForStopSignal waits on.
 */
#include "platform/stop_signal.h"

#include <windows.h>

namespace tarnwick::platform {

namespace {

HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}

}  // namespace

void BlockStopSignals() {
  // Manual reset: a stop requested before the wait begins is not lost.
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

void WaitForStopSignal() { WaitForSingleObject(g_stop, INFINITE); }

}  // namespace tarnwick::platform

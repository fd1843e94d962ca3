// The debugger on Windows.
#include "platform/debug_output.h"

#include <windows.h>

namespace tarnwick::platform {

bool IsDebuggerAttached() { return IsDebuggerPresent() != FALSE; }

void OutputDebugText(const char* text) { OutputDebugStringA(text); }

}  // namespace tarnwick::platform

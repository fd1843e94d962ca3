// The debugger: whether one is attached, and its output channel.
#pragma once

namespace tarnwick::platform {

// IsDebuggerPresent (on Linux: a tracer is attached).
bool IsDebuggerAttached();

// OutputDebugStringA (on Linux: standard error).
void OutputDebugText(const char* text);

}  // namespace tarnwick::platform

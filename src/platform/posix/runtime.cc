// The run-time library settings on Linux: the C library has no abort
// behaviour flags and no invalid-parameter handler, so nothing is needed.
#include "platform/runtime.h"

#include <cstdlib>

namespace tarnwick::platform {

void ConfigureRuntime() {}

void FailFastCorruptList() { std::abort(); }

}  // namespace tarnwick::platform

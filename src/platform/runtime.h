// The run-time library settings the plug-in makes at start, before anything
// else: an abort writes no message and asks for a fault report, and a
// run-time function given an invalid parameter writes the offending
// expression to the debugger output and ends the process at once (fail-fast,
// code 5: invalid argument), never returning to the caller.
//
// These are Windows run-time library settings: a run-time library that lacks
// one (msvcrt.dll under Wine lacks both) does not get it. The Linux run time
// has none of them, so there it does nothing.
#pragma once

namespace tarnwick::platform {

void ConfigureRuntime();

// Ends the process at once because a list's links show corruption
// (__fastfail with code 3, corrupt list entry): no handler, no unwinding.
[[noreturn]] void FailFastCorruptList();

}  // namespace tarnwick::platform

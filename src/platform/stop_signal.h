// The request to stop a program from outside: SIGINT and SIGTERM, or on
// Windows the console's Ctrl+C, Ctrl+Break and close events.
//
// BlockStopSignals runs first in main, before any thread starts, so that
// every thread inherits it and the signal waits for WaitForStopSignal
// instead of ending the process on whichever thread it lands.
#pragma once

namespace tarnwick::platform {

void BlockStopSignals();

// Blocks until a stop is requested.
void WaitForStopSignal();

}  // namespace tarnwick::platform

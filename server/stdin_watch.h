// Ends the server when its standard input reaches its end.
//
// A parent that starts the server with a pipe on its standard input (a test,
// or a Windows test under wine that starts this Linux program) closes that
// pipe, or dies, and the server goes with it. The watch is a detached thread
// blocked in read; at the end of input it sends the process SIGTERM, which
// the server handles as a normal stop.
#pragma once

namespace tarnwick::server {

void StartStdinWatch();

}  // namespace tarnwick::server

// The child's end of a probe (see probe_request.h): cache_bench runs this
// instead of its benchmarks when its first argument is kProbeFlag.
//
// It starts a plug-in object of its own with the request's read-ahead and
// cache size against the parent's server, opens the disk afresh, reads all
// of it in order and checks every read against the image file. The memory
// baseline is taken before the object starts, after the reader's own
// buffers have been made. With `settle` it then waits (bounded) until the
// held-buffer count stops changing. It prints the result line and returns
// 0, or 1 when it found a fault, or 2 when the request was malformed or the
// object could not be set up (with the reason on standard error).
#pragma once

namespace tarnwick::bench {

int ProbeMain(int argc, char** argv);

}  // namespace tarnwick::bench

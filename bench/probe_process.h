// The parent's end of a probe (see probe_request.h): runs `program` (this
// benchmark's own executable) as a probe child and takes its result.
//
// The child is ended when it has not finished within `limit`, which ends
// the wait too.
#pragma once

#include <chrono>
#include <string>

#include "bench/probe_request.h"

namespace tarnwick::bench {

// True with `result` filled when the child reported one (its `fault` may
// still name a fault it found); false, with the reason, when it did not.
bool RunProbeProcess(const std::string& program, const ProbeRequest& request,
                     std::chrono::seconds limit, ProbeResult* result, std::string* error);

// The line prefix that marks the result on the child's standard output.
inline constexpr char kProbeResultPrefix[] = "probe-result ";

}  // namespace tarnwick::bench

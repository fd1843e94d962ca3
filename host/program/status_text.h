// What a status means, in words a user of the host reads.
#pragma once

#include <string>

#include "tarnwick/status.h"

namespace tarnwick::host {

// "0xC0000059 (the plug-in declined to start: ...)"; unknown values are
// given as the number alone.
std::string DescribeStatus(Status status);

}  // namespace tarnwick::host

// The log writer of a test process, and channel options for tests.
//
// The writer logs into a temporary folder of its own, named by the process
// id, that goes when the process ends, so that no test writes where it runs
// and tests in parallel processes never share a file.
#pragma once

#include <string>

#include "channel/channel_options.h"
#include "log/logger.h"

namespace tarnwick::test {

log::Logger* TestLogger();
// The bytes of every log file TestLogger() has written so far.
std::string TestLogText();

// Short pauses so that reconnect cases run in a moment; a UDP port of 0 so
// that tests never share the peers' port; TestLogger() for the log lines.
channel::ChannelOptions TestOptions();

}  // namespace tarnwick::test

// Log lines of the server on standard error.
//
// Each line leaves in one write, so lines from different threads never mix.
// Lines longer than a few hundred bytes are cut.
#pragma once

namespace tarnwick::server {

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarnwick::server

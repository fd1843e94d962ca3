// A log writer for the fuzzers: every line is formatted, as in the product,
// but no file can be opened for it, so nothing is written anywhere.
#pragma once

#include "log/logger.h"

namespace tarnwick::fuzz {

log::Logger* QuietLogger();
// Points the process's own writer (log::g_logger) to the same nowhere, so
// that nothing a fuzzer runs writes a file where it runs.
void SilenceProcessLog();

}  // namespace tarnwick::fuzz

// Where the daily log files go: "log\TarnwickChannel\C" (with the platform's
// separator) in the directory of the host's executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/path.h"

namespace tarnwick::entry {

// The prefix for Logger::Open: `executable_path` up to its last separator,
// then the separator and log, TarnwickChannel and C joined by it. Nothing
// when the path holds no separator: the log writer then keeps its empty
// prefix.
std::optional<std::string> LogPrefix(std::string_view executable_path,
                                     char separator = platform::kPathSeparator);

}  // namespace tarnwick::entry

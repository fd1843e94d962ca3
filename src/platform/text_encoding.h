// Text in the system's ANSI code page, as system message texts come, turned
// into UTF-8 for answers that must carry UTF-8.
//
// Windows: the text is read in the ANSI code page (CP_ACP) and written as
// UTF-8; a text the code page cannot read comes back unchanged. Elsewhere
// system texts are already in the locale's encoding, which is taken as it
// is: the text comes back unchanged. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

std::string AnsiToUtf8(std::string_view text);

}  // namespace tarnwick::platform

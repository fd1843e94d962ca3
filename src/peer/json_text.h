// Text placed inside a JSON string: only what JSON requires is escaped (the
// double quote, the backslash and the control characters below 0x20), every
// other byte passes unchanged, so a system text of any content cannot break
// the answer it is put into.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::peer {

std::string JsonEscape(std::string_view text);

}  // namespace tarnwick::peer

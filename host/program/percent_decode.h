// Percent-decoding of a piece of a request target: "%XX" (two hexadecimal
// digits, either case) becomes the byte XX, everything else stays as it is
// ('+' too: a path is not a form).
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::host {

// False for a '%' that two hexadecimal digits do not follow.
bool PercentDecode(std::string_view text, std::string* decoded);

}  // namespace tarnwick::host

// System texts on Linux are in the locale's encoding already.
#include "platform/text_encoding.h"

namespace tarnwick::platform {

std::string AnsiToUtf8(std::string_view text) { return std::string(text); }

}  // namespace tarnwick::platform

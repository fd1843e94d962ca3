// The ANSI code page to UTF-8 on Windows, through UTF-16.
#include "platform/text_encoding.h"

#include <windows.h>

#include <climits>
#include <vector>

namespace tarnwick::platform {

std::string AnsiToUtf8(std::string_view text) {
  // The conversion calls take int lengths and treat a length of 0 as an error, so both cases
  // return early.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return std::string(text);
  const int length = static_cast<int>(text.size());
  // This call only measures. With an explicit length, no closing zero is needed or counted, and
  // zeros inside the text are kept.
  const int wide_length = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (wide_length <= 0) return std::string(text);
  std::vector<wchar_t> wide(static_cast<size_t>(wide_length));
  if (MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), wide_length) !=
      wide_length) {
    return std::string(text);
  }
  // Measured again, as the sizes differ: in code page 1252 the byte E9 becomes one UTF-16 unit and
  // then two UTF-8 bytes, C3 A9.
  const int utf8_length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
  if (utf8_length <= 0) return std::string(text);
  std::string utf8(static_cast<size_t>(utf8_length), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, utf8.data(), utf8_length, nullptr,
                          nullptr) != utf8_length) {
    return std::string(text);
  }
  return utf8;
}

}  // namespace tarnwick::platform

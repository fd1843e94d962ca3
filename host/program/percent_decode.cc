/*
 * Decodes in a single pass, so a '%' that comes out of an escape is not decoded again: "%2541"
 * becomes "%41".
 */
#include "host/program/percent_decode.h"

namespace tarnwick::host {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool PercentDecode(std::string_view text, std::string* decoded) {
  decoded->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *decoded += text[i];
      continue;
    }
    // Both digits must lie inside the text: "a%4" stops here, with 1 + 2 equal to its size of 3.
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *decoded += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return true;
}

}  // namespace tarnwick::host

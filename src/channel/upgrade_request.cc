#include "channel/upgrade_request.h"

#include <charconv>

namespace tarnwick::channel {

namespace {
constexpr std::string_view kLineEnd = "\r\n";
}  // namespace

std::string FormatUpgradeRequest(std::string_view seat) {
  std::string text = "GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nConnection: upgrade\r\nseat: ";
  text.append(seat);
  text.append("\r\n\r\n");
  return text;
}

std::string AddCookieLine(std::string_view upgrade_text, uint64_t session) {
  // The blank line that ends the header block moves below the cookie line.
  if (upgrade_text.ends_with(kLineEnd)) upgrade_text.remove_suffix(kLineEnd.size());
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof(digits), session);
  std::string text(upgrade_text);
  text.append("cookie: ");
  text.append(digits, result.ptr);
  text.append("\r\n\r\n");
  return text;
}

}  // namespace tarnwick::channel

// Bytes as lower-case hexadecimal text, two digits per byte, for tests that
// compare binary answers or print them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::test {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

}  // namespace tarnwick::test

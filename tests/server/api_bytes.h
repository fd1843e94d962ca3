// What tarnwick-server's GET /api/bytes?n=N answers, regenerated on the
// test side: byte i is (i * 7 + (i >> 13)) & 0xFF.
#pragma once

#include <cstddef>
#include <string>

namespace tarnwick::test {

inline std::string ApiBytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 13)) & 0xFF);
  return bytes;
}

}  // namespace tarnwick::test

#include "host/program/dotted_address.h"

namespace tarnwick::host {

bool ParseDottedV4(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t end = part == 3 ? text.size() : text.find('.', start);
    if (end == std::string::npos || end == start || end - start > 3) return false;
    uint32_t number = 0;
    for (size_t i = start; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      number = number * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (number > 255) return false;
    value = value << 8 | number;
    start = end + 1;
  }
  *address = value;
  return true;
}

std::string DottedV4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace tarnwick::host

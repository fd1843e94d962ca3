/*
 * Builds pull and discovery datagrams byte by byte and reads a pull back into the same PullSpec.
 * Numbers go through Put and Get, low byte first on any machine. PullBytes and ReadPull share one
 * fixed layout: a 36-byte head, then 8 bytes per offset, then the ring, so a change to one needs
 * the same change in the other.
 */
#include "peer/pull_bytes.h"

#include <cstring>

namespace tarnwick::test {

namespace {

void Put(std::string* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t Get(const std::string& in, size_t at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = bytes; i > 0; --i) value = (value << 8) | static_cast<uint8_t>(in[at + i - 1]);
  return value;
}

}  // namespace

std::string PullBytes(const PullSpec& spec) {
  std::string out = "pull";
  Put(&out, spec.tag, 2);
  Put(&out, spec.push_port, 2);
  Put(&out, spec.requester, 4);
  out += spec.key;
  // The key fills bytes 12 to 31; a shorter one is padded with zeros and a longer one cut, so the
  // counts always sit at 32 and 33.
  out.resize(32, '\0');
  // Each count has one byte: 256 entries would be written as 0.
  out.push_back(static_cast<char>(spec.offsets.size()));
  out.push_back(static_cast<char>(spec.ring.size()));
  out.push_back(static_cast<char>(spec.origin));
  out.push_back(static_cast<char>(spec.hop));
  for (int64_t offset : spec.offsets) Put(&out, static_cast<uint64_t>(offset), 8);
  for (uint8_t byte : spec.ring) out.push_back(static_cast<char>(byte));
  return out;
}

std::string DiscoveryBytes(uint32_t group_value) {
  std::string out = "disc";
  out.resize(24, '\x5A');
  Put(&out, group_value, 4);
  return out;
}

bool ReadPull(const std::string& bytes, PullSpec* out) {
  if (bytes.size() <= 36 || bytes.compare(0, 4, "pull") != 0) return false;
  const size_t n = static_cast<uint8_t>(bytes[32]);
  const size_t m = static_cast<uint8_t>(bytes[33]);
  // Two offsets and three ring bytes need exactly 36 + 16 + 3 = 55 bytes.
  if (bytes.size() != 36 + 8 * n + m) return false;
  out->tag = static_cast<uint16_t>(Get(bytes, 4, 2));
  out->push_port = static_cast<uint16_t>(Get(bytes, 6, 2));
  out->requester = static_cast<uint32_t>(Get(bytes, 8, 4));
  out->key = bytes.substr(12, 20);
  out->origin = static_cast<uint8_t>(bytes[34]);
  out->hop = static_cast<uint8_t>(bytes[35]);
  out->offsets.clear();
  for (size_t i = 0; i < n; ++i)
    out->offsets.push_back(static_cast<int64_t>(Get(bytes, 36 + 8 * i, 8)));
  out->ring.assign(bytes.begin() + static_cast<std::ptrdiff_t>(36 + 8 * n), bytes.end());
  return true;
}

}  // namespace tarnwick::test

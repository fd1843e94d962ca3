// Pull and discovery datagrams as a requesting peer writes them, and the
// fields of a relayed pull as a test reads them back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::test {

inline constexpr uint32_t kLoopbackRequester = 0x7F000001;  // 127.0.0.1

struct PullSpec {
  std::string key;  // 20 bytes
  uint16_t push_port = 0;
  uint32_t requester = kLoopbackRequester;
  std::vector<int64_t> offsets;
  std::vector<uint8_t> ring;
  uint8_t origin = 0;
  uint8_t hop = 0;
  uint16_t tag = 0;  // bytes 4 and 5, which no peer reads
};

std::string PullBytes(const PullSpec& spec);
std::string DiscoveryBytes(uint32_t group_value);

// The fields of a pull message of a valid length; false otherwise.
bool ReadPull(const std::string& bytes, PullSpec* out);

}  // namespace tarnwick::test

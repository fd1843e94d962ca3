// Big-endian loads and stores for NBD's wire bytes, and a byte string that
// answers are appended to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::host::nbd {

// Both bytes are promoted to int before the shift, so the high byte is not lost: 0x12, 0x34 gives
// 0x1234.
inline uint16_t LoadBig16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

inline uint32_t LoadBig32(const uint8_t* in) {
  uint32_t value = 0;
  // Each step moves earlier bytes up by eight bits, so 00 00 02 00 becomes 512 whatever the host's
  // byte order.
  for (int i = 0; i < 4; ++i) value = (value << 8) | in[i];
  return value;
}

inline uint64_t LoadBig64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

inline void StoreBig16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

inline void StoreBig32(uint8_t* out, uint32_t value) {
  // The shift runs 24, 16, 8, 0, so the most significant byte goes first: 0x25609513 is stored as
  // 25 60 95 13.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

inline void StoreBig64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

// Appends big-endian integers and raw bytes to a string.
class WireWriter {
 public:
  // The string is borrowed, not owned: it must outlive the writer, and what it already holds stays
  // in front.
  explicit WireWriter(std::string* out) : out_(out) {}

  void U16(uint16_t value) {
    uint8_t bytes[2];
    StoreBig16(bytes, value);
    Bytes(bytes, sizeof bytes);
  }
  void U32(uint32_t value) {
    uint8_t bytes[4];
    StoreBig32(bytes, value);
    Bytes(bytes, sizeof bytes);
  }
  void U64(uint64_t value) {
    uint8_t bytes[8];
    StoreBig64(bytes, value);
    Bytes(bytes, sizeof bytes);
  }
  // The explicit size lets zero bytes through, which a C string append would stop at.
  void Bytes(const void* data, size_t size) { out_->append(static_cast<const char*>(data), size); }
  void Bytes(std::string_view bytes) { out_->append(bytes); }
  void Zeroes(size_t count) { out_->append(count, '\0'); }

 private:
  std::string* out_;
};

}  // namespace tarnwick::host::nbd

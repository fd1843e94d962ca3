/*
 * Computes the length of a request payload and writes it in one of three layouts. The length
 * functions and the writers share the same arithmetic, so a caller can size a buffer with the one
 * and fill it with the other. `*length` is set on success alone; after an error it still holds the
 * caller's value.
 */
#include "channel/request_payload.h"

#include <cstring>
#include <limits>

#include "channel/byte_order.h"

namespace tarnwick::channel {

namespace {

constexpr size_t kMaxFrameLength = std::numeric_limits<uint32_t>::max();

size_t BlockLength(const uint8_t* block) { return block == nullptr ? 0 : block[0]; }

}  // namespace

Status CheckDataParameterBlock(const uint8_t* block) {
  if (block == nullptr) return kStatusInvalidParameter;
  const uint8_t l = block[0];
  // The length byte counts itself, because the copy starts at the block's first byte. A length of
  // 0 passes, and the payload is then the 8-byte parameter alone.
  if (l % 4 != 0 || l > kMaxDataParameterBlock) return kStatusInvalidParameter;
  return kStatusSuccess;
}

size_t DataPayloadLength(const uint8_t* block) {
  return kRequestParameterSize + BlockLength(block);
}

Status WriteDataPayload(uint64_t parameter, const uint8_t* block, uint8_t* out, size_t capacity,
                        uint32_t* length) {
  if (Status status = CheckDataParameterBlock(block); status != kStatusSuccess) return status;
  const size_t total = DataPayloadLength(block);
  if (total > capacity) return kHresultInsufficientBuffer;
  StoreLittle64(out, parameter);
  std::memcpy(out + kRequestParameterSize, block, block[0]);
  *length = static_cast<uint32_t>(total);
  return kStatusSuccess;
}

size_t GeneralPayloadLength(const uint8_t* block, size_t text_length) {
  return kRequestParameterSize + BlockLength(block) + text_length;
}

Status WriteGeneralPayload(uint64_t parameter, const uint8_t* block, std::string_view text,
                           uint8_t* out, size_t capacity, uint32_t* length) {
  // With the text bounded first, the sum below cannot wrap a 64-bit size_t.
  if (text.size() > kMaxFrameLength) return kStatusInvalidParameter;
  const size_t total = GeneralPayloadLength(block, text.size());
  if (total > kMaxFrameLength) return kStatusInvalidParameter;
  if (total > capacity) return kHresultInsufficientBuffer;
  StoreLittle64(out, parameter);
  uint8_t* p = out + kRequestParameterSize;
  if (block != nullptr) {
    std::memcpy(p, block, block[0]);
    p += block[0];
  }
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  *length = static_cast<uint32_t>(total);
  return kStatusSuccess;
}

Status WriteNamedPayload(std::string_view name, const uint8_t* data, size_t data_length,
                         uint8_t* out, size_t capacity, uint32_t* length) {
  if (name.size() > kMaxNameLength) return kStatusInvalidParameter;
  if (data_length > kMaxFrameLength) return kStatusInvalidParameter;
  const size_t total = NamedPayloadLength(name.size(), data_length);
  if (total > kMaxFrameLength) return kStatusInvalidParameter;
  if (total > capacity) return kHresultInsufficientBuffer;
  // A 5-byte name gives (5 + 9) & ~7 = 8, so the data starts at offset 16; the name ends at 14 and
  // two zeros fill the gap. A 7-byte name gives 16 and puts the data at 24, after eight zeros.
  const size_t data_offset = kRequestParameterSize + NamedDataOffset(name.size());
  // Zero word, length byte, name, then zeros up to the data.
  StoreLittle64(out, 0);
  out[kRequestParameterSize] = static_cast<uint8_t>(name.size());
  const size_t name_end = kRequestParameterSize + 1 + name.size();
  // An empty name may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!name.empty()) std::memcpy(out + kRequestParameterSize + 1, name.data(), name.size());
  std::memset(out + name_end, 0, data_offset - name_end);
  if (data_length != 0) std::memcpy(out + data_offset, data, data_length);
  std::memset(out + data_offset + data_length, 0, kNamedTrailerSize);
  *length = static_cast<uint32_t>(total);
  return kStatusSuccess;
}

}  // namespace tarnwick::channel

// The payloads of request frames, written into a caller's buffer.
//
// The channel client keeps a request's header and payload side by side in its
// reply context, so these functions write into memory the caller provides
// and never allocate. Each writer checks its inputs and the capacity before
// it writes a byte, and reports the payload length for the frame header.
//
//   A, data request:    u64 parameter, parameter block (L = its first byte,
//                       a multiple of 4, at most 252)
//   B, general request: u64 parameter, optional parameter block (L = its
//                       first byte), optional text without its zero
//   C, named message:   u64 0, u8 n, n name bytes, zeros up to 8 + P, data,
//                       two zero bytes; P = (n + 9) rounded down to a
//                       multiple of 8; names of at most 250 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/status.h"

namespace tarnwick::channel {

// The request parameter that opens layouts A and B (and the zero word of C).
inline constexpr size_t kRequestParameterSize = 8;
inline constexpr uint8_t kMaxDataParameterBlock = 252;
inline constexpr size_t kMaxNameLength = 250;
// Bytes of a named message after its data.
inline constexpr size_t kNamedTrailerSize = 2;

// Layout A. A data request needs a parameter block whose length byte is a
// multiple of 4 and at most kMaxDataParameterBlock; anything else is
// kStatusInvalidParameter.
Status CheckDataParameterBlock(const uint8_t* block);
// 8 + L for a block that CheckDataParameterBlock accepts.
size_t DataPayloadLength(const uint8_t* block);
// Writes layout A at `out` (room for `capacity` bytes) and sets `*length`.
// kStatusInvalidParameter for a bad block, kHresultInsufficientBuffer when
// the payload does not fit; nothing is written then.
Status WriteDataPayload(uint64_t parameter, const uint8_t* block, uint8_t* out, size_t capacity,
                        uint32_t* length);

// Layout B. `block` may be null (no parameter block), `text` empty (no text).
size_t GeneralPayloadLength(const uint8_t* block, size_t text_length);
// Writes layout B as WriteDataPayload writes A. kStatusInvalidParameter when
// the payload would not fit the frame's 32-bit length.
Status WriteGeneralPayload(uint64_t parameter, const uint8_t* block, std::string_view text,
                           uint8_t* out, size_t capacity, uint32_t* length);

// Layout C. P: the offset of the data after the leading zero word, the
// smallest multiple of 8 that holds the length byte, the name and one zero.
constexpr size_t NamedDataOffset(size_t name_length) { return (name_length + 9) & ~size_t{7}; }
constexpr size_t NamedPayloadLength(size_t name_length, size_t data_length) {
  return kRequestParameterSize + NamedDataOffset(name_length) + data_length + kNamedTrailerSize;
}
// Writes layout C, every byte of it (the buffer need not be zeroed), as
// WriteDataPayload writes A. kStatusInvalidParameter for a name longer than
// kMaxNameLength or a payload beyond the frame's 32-bit length. `data` holds
// `data_length` bytes (it may be null when that is 0).
Status WriteNamedPayload(std::string_view name, const uint8_t* data, size_t data_length,
                         uint8_t* out, size_t capacity, uint32_t* length);

}  // namespace tarnwick::channel

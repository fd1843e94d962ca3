// Unsolicited server messages: frames with id 0 and mf 0x80.
//
// The channel client hands such a message on as the reply to a request
// record it makes up from the header. A message whose body is named has the
// layout of a named message without its leading zero word: u8 n, n name
// bytes, zeros up to P = (n + 9) rounded down to a multiple of 8, the data,
// two zero bytes. The body comes from the server and is checked against its
// length before anything in it is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channel/frame_header.h"

namespace tarnwick::channel {

inline constexpr size_t kUnsolicitedRecordSize = 8;

// Writes the made-up request record of a message with `header`: byte 0 = mf,
// byte 1 = sub-type, bytes 2-3 = flags (wire bytes 0-1), bytes 4-7 = the
// body length, little-endian.
void MakeUnsolicitedRecord(const FrameHeader& header, uint8_t* out);

struct NamedMessageView {
  // The name inside the body; a zero byte follows it there, so name.data()
  // may also be read as zero-terminated text.
  std::string_view name;
  const uint8_t* data = nullptr;
  size_t data_length = 0;
};

// Splits a named body of `length` bytes. Returns false, leaving `*out` as it
// was, when the body is too short for its own name length or the name is not
// followed by a zero byte.
bool ParseNamedBody(const uint8_t* body, size_t length, NamedMessageView* out);

}  // namespace tarnwick::channel

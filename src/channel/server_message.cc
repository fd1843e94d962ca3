/*
 * Makes a request record out of an unsolicited message's header, and splits a named body into
 * views that point into that body and so last no longer than it does.
 */
#include "channel/server_message.h"

#include "channel/byte_order.h"
#include "channel/request_payload.h"

namespace tarnwick::channel {

void MakeUnsolicitedRecord(const FrameHeader& header, uint8_t* out) {
  const FunctionWordParts parts = SplitFunctionWord(header.fn);
  out[0] = parts.mf;
  out[1] = parts.sub_type;
  StoreLittle16(out + 2, parts.flags);
  StoreLittle32(out + 4, header.length);
}

bool ParseNamedBody(const uint8_t* body, size_t length, NamedMessageView* out) {
  if (length < 1) return false;
  const size_t name_length = body[0];
  const size_t data_offset = NamedDataOffset(name_length);
  // A 5-byte name needs at least 8 + 2 = 10 bytes. Passing this test also puts the closing zero's
  // index inside the body and keeps the data length from going below 0.
  if (length < data_offset + kNamedTrailerSize) return false;
  // The host reads the name up to its zero; without one it would read past it.
  if (body[1 + name_length] != 0) return false;
  out->name = std::string_view(reinterpret_cast<const char*>(body + 1), name_length);
  out->data = body + data_offset;
  out->data_length = length - data_offset - kNamedTrailerSize;
  return true;
}

}  // namespace tarnwick::channel

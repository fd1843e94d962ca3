/*
 * Converts the 16-byte frame header field by field at offsets 0, 4 and 8, and builds rotated
 * function words from request records.
 */
#include "channel/frame_header.h"

#include "channel/byte_order.h"

namespace tarnwick::channel {

void EncodeFrameHeader(const FrameHeader& header, uint8_t* out) {
  StoreLittle32(out, header.fn);
  StoreLittle32(out + 4, header.length);
  StoreLittle64(out + 8, header.id);
}

FrameHeader DecodeFrameHeader(const uint8_t* in) {
  FrameHeader header;
  header.fn = LoadLittle32(in);
  header.length = LoadLittle32(in + 4);
  header.id = LoadLittle64(in + 8);
  return header;
}

// Record bytes 03 01 00 02 give flags 0x0200, mf 3 and sub-type 1, so fn is 0x01030200.
uint32_t RotatedFunctionWord(const uint8_t* record) {
  return MakeFunctionWord(LoadLittle16(record + 2), record[0], record[1]);
}

}  // namespace tarnwick::channel

#include "peer/push_request.h"

#include <cstdio>
#include <cstring>

#include "channel/byte_order.h"
#include "peer/push_body.h"

namespace tarnwick::peer {

namespace {

constexpr size_t kBlockOffsetField = 0;
constexpr size_t kBlockLengthField = 12;

}  // namespace

PushRequest::PushRequest(const uint8_t* descriptor)
    : text_(kPushHeadLength + descriptor[0] + kPushFieldsSize, 0),
      header_length_(static_cast<uint32_t>(descriptor[0] + kPushFieldsSize)),
      block_header_(kPushHeadLength + descriptor[0]),
      length_digits_(kLengthDigitsOffset) {
  std::memcpy(text_.data(), kPushHead, kPushHeadLength);
  WritePushHeader(descriptor, 0, 0, text_.data() + kPushHeadLength);
}

void PushRequest::SetOffset(uint64_t offset) {
  channel::StoreLittle64(text_.data() + block_header_ + kBlockOffsetField, offset);
}

void PushRequest::SetLength(uint32_t length) {
  channel::StoreLittle32(text_.data() + block_header_ + kBlockLengthField, length);
  // Seven characters and the terminating zero; the body length has six
  // digits at most, since a block holds at most 131072 bytes.
  char digits[kLengthDigits + 2];
  std::snprintf(digits, sizeof digits, "%-6u\r",
                static_cast<unsigned>((header_length_ + length) % 1000000u));
  std::memcpy(text_.data() + length_digits_, digits, kLengthDigits + 1);
}

}  // namespace tarnwick::peer

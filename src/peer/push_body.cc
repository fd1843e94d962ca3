/*
 * Checks a pushed block's body and finds its parts in place, and writes the header such a body
 * starts with. A parsed PushBody points into the caller's bytes and is usable only while they
 * live.
 */
#include "peer/push_body.h"

#include <cstring>

#include "channel/byte_order.h"
#include "tarnwick/disk_descriptor.h"

namespace tarnwick::peer {

namespace {

constexpr size_t kOffsetField = 0;
constexpr size_t kLengthField = 12;

}  // namespace

PushBodyCheck ParsePushBody(const uint8_t* body, size_t size, PushBody* out) {
  if (size <= kPushBodyMinExclusive || size <= size_t{body[0]} + kPushFieldsSize) {
    return PushBodyCheck::kTooSmall;
  }
  // From here the push header lies inside the body.
  const uint8_t d = body[0];
  const uint32_t length = channel::LoadLittle32(body + d + kLengthField);
  // With d = 48 and a length field of 4096, only a body of 48 + 16 + 4096 = 4160 bytes passes.
  if (size != size_t{d} + kPushFieldsSize + length) return PushBodyCheck::kIncorrect;
  // The key would lie outside the descriptor, or the data past a block's end.
  if (d < kDiskDescriptorMinLength || length > kPushMaxData) return PushBodyCheck::kIncorrect;
  out->descriptor = body;
  out->descriptor_length = d;
  out->offset = channel::LoadLittle64(body + d + kOffsetField);
  out->length = length;
  out->data = body + d + kPushFieldsSize;
  return PushBodyCheck::kValid;
}

size_t WritePushHeader(const uint8_t* descriptor, uint64_t offset, uint32_t length, uint8_t* out) {
  // One byte, so the header takes at most 255 + 16 = 271 bytes of `out`.
  const uint8_t d = descriptor[0];
  std::memcpy(out, descriptor, d);
  channel::StoreLittle64(out + d + kOffsetField, offset);
  std::memset(out + d + 8, 0, 4);
  channel::StoreLittle32(out + d + kLengthField, length);
  return size_t{d} + kPushFieldsSize;
}

}  // namespace tarnwick::peer

/*
 * Makes disk descriptors and push bodies for tests from a seed, a key and a block of data. PushOf
 * builds on DescriptorBytes and PushBody to give a consistent push, while PushBody alone accepts a
 * length field that disagrees with the data.
 */
#include "peer/push_bodies.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "channel/byte_order.h"
#include "peer/push_body.h"
#include "support/image_bytes.h"

namespace tarnwick::test {

std::string KeyOf(uint32_t seed) { return ImageBytes(0x6b657900u + seed, kDiskKeySize); }

std::string DescriptorBytes(uint8_t length, const std::string& key) {
  // Large enough for the whole struct even when length is small, so the stores below stay inside
  // it; the final resize then cuts the fields that length does not reach.
  std::string bytes(std::max<size_t>(length, sizeof(DiskDescriptor)), '\0');
  auto* out = reinterpret_cast<uint8_t*>(bytes.data());
  out[0] = length;
  channel::StoreLittle32(out + offsetof(DiskDescriptor, app_id), 1);
  channel::StoreLittle64(out + offsetof(DiskDescriptor, disk_size), uint64_t{64} << 20);
  std::memcpy(out + offsetof(DiskDescriptor, disk_key), key.data(), kDiskKeySize);
  bytes.resize(length);
  return bytes;
}

DiskDescriptor HostDescriptor(const std::string& key) {
  DiskDescriptor descriptor;
  std::memcpy(&descriptor, DescriptorBytes(kReadParamsLength, key).data(), sizeof descriptor);
  return descriptor;
}

std::string PushBody(const std::string& descriptor, uint64_t offset, uint32_t length_field,
                     const std::string& data) {
  std::string body(descriptor.size() + peer::kPushFieldsSize, '\0');
  // Only the space for the header is in body at this point; the data is appended afterwards.
  peer::WritePushHeader(reinterpret_cast<const uint8_t*>(descriptor.data()), offset, length_field,
                        reinterpret_cast<uint8_t*>(body.data()));
  return body + data;
}

std::string PushOf(const std::string& key, uint64_t offset, const std::string& data) {
  return PushBody(DescriptorBytes(kDiskDescriptorMinLength, key), offset,
                  static_cast<uint32_t>(data.size()), data);
}

}  // namespace tarnwick::test

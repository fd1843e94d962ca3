// DiskDescriptor and ReadParams: the host's 48-byte record that names a disk
// and, in the same layout, the parameters of one read.
//
//   offset  0  u8    length of the record in bytes
//   offset  4  u32   read length (read parameters only)
//   offset  8  u32   application id (first file identity word)
//   offset 12  u32   second file identity word
//   offset 16  u64   disk size (descriptor) / read offset (read parameters)
//   offset 24  20 B  disk key
//   offset 44  u32   flags (read parameters); kReadFlagNoReadAhead
//
// A descriptor may be only 44 bytes long (up to the end of the disk key); its
// length byte says so, and nothing at or after its length may be read. A copy
// of a descriptor serves as the template of read parameters: the layouts are
// the same, field for field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

inline constexpr std::size_t kDiskKeySize = 20;
// The shortest descriptor: it must reach to the end of the disk key.
inline constexpr uint8_t kDiskDescriptorMinLength = 44;
inline constexpr uint8_t kReadParamsLength = 48;
// Read parameters flag: start no read-ahead after this read.
inline constexpr uint32_t kReadFlagNoReadAhead = 0x100000;

struct DiskDescriptor {
  uint8_t length;
  uint8_t reserved0[3];
  uint32_t read_length;  // not used in a descriptor
  uint32_t app_id;       // signed for the list request: a negative id is refused
  uint32_t file_id;
  uint64_t disk_size;
  uint8_t disk_key[kDiskKeySize];
  uint32_t flags;        // present only when length is 48 or more
};

struct ReadParams {
  uint8_t length;
  uint8_t reserved0[3];
  uint32_t read_length;
  uint32_t app_id;
  uint32_t file_id;
  uint64_t offset;
  uint8_t disk_key[kDiskKeySize];
  uint32_t flags;
};

static_assert(offsetof(DiskDescriptor, length) == 0);
static_assert(offsetof(DiskDescriptor, read_length) == 4);
static_assert(offsetof(DiskDescriptor, app_id) == 8);
static_assert(offsetof(DiskDescriptor, file_id) == 12);
static_assert(offsetof(DiskDescriptor, disk_size) == 16);
static_assert(offsetof(DiskDescriptor, disk_key) == 24);
static_assert(offsetof(DiskDescriptor, flags) == kDiskDescriptorMinLength);
static_assert(sizeof(DiskDescriptor) == kReadParamsLength);

static_assert(offsetof(ReadParams, length) == offsetof(DiskDescriptor, length));
static_assert(offsetof(ReadParams, read_length) == offsetof(DiskDescriptor, read_length));
static_assert(offsetof(ReadParams, app_id) == offsetof(DiskDescriptor, app_id));
static_assert(offsetof(ReadParams, file_id) == offsetof(DiskDescriptor, file_id));
static_assert(offsetof(ReadParams, offset) == offsetof(DiskDescriptor, disk_size));
static_assert(offsetof(ReadParams, disk_key) == offsetof(DiskDescriptor, disk_key));
static_assert(offsetof(ReadParams, flags) == offsetof(DiskDescriptor, flags));
static_assert(sizeof(ReadParams) == sizeof(DiskDescriptor));

}  // namespace tarnwick

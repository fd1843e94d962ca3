// Bodies of post_file_data pushes for the endpoint tests.
#pragma once

#include <cstdint>
#include <string>

#include "tarnwick/disk_descriptor.h"

namespace tarnwick::test {

// A disk key made from `seed`.
std::string KeyOf(uint32_t seed);

// A descriptor of `length` bytes (byte 0 is `length`) for the disk `key`,
// as far as it reaches: application 1, a disk of 64 MiB, the key at 24.
std::string DescriptorBytes(uint8_t length, const std::string& key);

// The same as the host's 48-byte record.
DiskDescriptor HostDescriptor(const std::string& key);

// A push body: the descriptor (its byte 0 is its length), the block's
// offset, a length field of `length_field` and `data`.
std::string PushBody(const std::string& descriptor, uint64_t offset, uint32_t length_field,
                     const std::string& data);
// A valid push of `data` at `offset` to the disk `key`.
std::string PushOf(const std::string& key, uint64_t offset, const std::string& data);

}  // namespace tarnwick::test

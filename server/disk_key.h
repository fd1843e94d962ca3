// Disk keys: the 20-byte SHA-1 of a disk's name.
//
// The plug-in names a disk by this key in every data request and logs it as
// 40 upper-case hexadecimal digits, so the server prints it the same way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::server {

inline constexpr size_t kDiskKeySize = 20;
using DiskKey = std::array<uint8_t, kDiskKeySize>;

// The SHA-1 of `name`. False only when the digest cannot be computed.
bool KeyForName(std::string_view name, DiskKey* key);

// 40 upper-case hexadecimal digits.
std::string KeyHex(const DiskKey& key);

}  // namespace tarnwick::server

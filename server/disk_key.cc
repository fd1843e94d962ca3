/*
 * Computes a disk's key as the SHA-1 of its name and prints keys in hexadecimal.
 */
#include "server/disk_key.h"

#include <openssl/evp.h>

namespace tarnwick::server {

bool KeyForName(std::string_view name, DiskKey* key) {
  unsigned int length = 0;
  if (EVP_Digest(name.data(), name.size(), key->data(), &length, EVP_sha1(), nullptr) != 1) {
    return false;
  }
  return length == kDiskKeySize;
}

std::string KeyHex(const DiskKey& key) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * key.size());
  for (uint8_t byte : key) {
    // High half first, so that 0xA7 prints as "A7".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

}  // namespace tarnwick::server

// SHA-256 over CNG.
//
// One algorithm provider is opened for the process, the first time it is
// needed, and never closed (CNG allows its handle to be shared by threads).
// Each call creates its hash object in a buffer on the stack, so no call
// allocates.
#include "platform/sha256.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <limits>

namespace tarnwick::platform {

namespace {

// Enough for the SHA-256 hash object of every CNG seen (a few hundred bytes).
constexpr ULONG kHashObjectCapacity = 1024;

// STATUS_UNSUCCESSFUL, for failures that CNG did not number.
constexpr int32_t kUnsuccessful = static_cast<int32_t>(0xC0000001u);

struct Provider {
  Provider() {
    status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) {
      handle = nullptr;
      return;
    }
    ULONG written = 0;
    status =
        BCryptGetProperty(handle, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_length),
                          sizeof(object_length), &written, 0);
    if (BCRYPT_SUCCESS(status) && object_length > kHashObjectCapacity) status = kUnsuccessful;
  }
  BCRYPT_ALG_HANDLE handle = nullptr;
  ULONG object_length = 0;
  NTSTATUS status = 0;
};

const Provider& Sha256Provider() {
  static const Provider provider;
  return provider;
}

}  // namespace

int32_t Sha256(const void* data, size_t length, uint8_t out[kSha256Size]) {
  const Provider& provider = Sha256Provider();
  if (!BCRYPT_SUCCESS(provider.status)) return static_cast<int32_t>(provider.status);
  alignas(16) UCHAR object[kHashObjectCapacity];
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status =
      BCryptCreateHash(provider.handle, &hash, object, provider.object_length, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return static_cast<int32_t>(status);
  // CNG takes ULONG lengths; a longer range goes in parts.
  const UCHAR* bytes = static_cast<const UCHAR*>(data);
  while (BCRYPT_SUCCESS(status) && length > 0) {
    const ULONG part = length > std::numeric_limits<ULONG>::max()
                           ? std::numeric_limits<ULONG>::max()
                           : static_cast<ULONG>(length);
    status = BCryptHashData(hash, const_cast<PUCHAR>(bytes), part, 0);
    bytes += part;
    length -= part;
  }
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, out, kSha256Size, 0);
  BCryptDestroyHash(hash);
  return BCRYPT_SUCCESS(status) ? 0 : static_cast<int32_t>(status);
}

}  // namespace tarnwick::platform

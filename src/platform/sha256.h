// SHA-256 of a byte range, over the system's own hashing: libcrypto (OpenSSL
// EVP) on Linux, CNG (bcrypt) on Windows. The data server's block digests
// and the plug-in's checks of pushed blocks are computed with it, so both
// sides agree byte for byte.
//
// Thread-safe: any number of threads may hash at once. The algorithm is
// looked up once per process (a shared, read-only handle). A call allocates
// nothing on Windows; on Linux it reuses one digest context per thread, and
// makes one small allocation (OpenSSL 3's EVP builds a fresh digest state at
// every init, which its interface gives no way to avoid) where the one-shot
// EVP_Digest makes three and looks the algorithm up again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::platform {

inline constexpr size_t kSha256Size = 32;

// Writes the SHA-256 of `length` bytes at `data` (may be null when `length`
// is 0) to `out`. Returns 0, or a negative status when the system's hashing
// fails: CNG's NTSTATUS on Windows, 0x8007001F (general failure) elsewhere;
// `out` is then undefined.
int32_t Sha256(const void* data, size_t length, uint8_t out[kSha256Size]);

}  // namespace tarnwick::platform

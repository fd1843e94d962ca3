// SHA-256 over OpenSSL's EVP interface.
//
// The digest is fetched once (EVP_MD_fetch resolves the provider; the
// implicit fetch of EVP_sha256() would repeat that lookup on every init).
// Each thread keeps one EVP_MD_CTX, freed when the thread ends.
#include "platform/sha256.h"

#include <openssl/evp.h>

#include "platform/error.h"

namespace tarnwick::platform {

namespace {

const EVP_MD* Sha256Digest() {
  // Never freed: it lives as long as the process, as libcrypto does.
  static const EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

struct ThreadContext {
  ThreadContext() : context(EVP_MD_CTX_new()) {}
  ~ThreadContext() { EVP_MD_CTX_free(context); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  EVP_MD_CTX* const context;
};

}  // namespace

int32_t Sha256(const void* data, size_t length, uint8_t out[kSha256Size]) {
  constexpr int32_t kFailed = StatusFromSystemError(kErrorGenFailure);
  const EVP_MD* digest = Sha256Digest();
  thread_local ThreadContext local;
  if (digest == nullptr || local.context == nullptr) return kFailed;
  unsigned int written = 0;
  if (EVP_DigestInit_ex(local.context, digest, nullptr) != 1 ||
      EVP_DigestUpdate(local.context, data, length) != 1 ||
      EVP_DigestFinal_ex(local.context, out, &written) != 1 || written != kSha256Size) {
    return kFailed;
  }
  return 0;
}

}  // namespace tarnwick::platform

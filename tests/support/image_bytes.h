// Disk images for tests: deterministic pseudo-random bytes, so that every
// byte of a read can be checked against what the image holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::test {

// `size` bytes of deterministic pseudo-random content for `seed`.
std::string ImageBytes(uint64_t seed, size_t size);

}  // namespace tarnwick::test

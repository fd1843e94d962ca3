// Disk images for the benchmarks: deterministic pseudo-random bytes, so that
// every read can be checked against the image it came from, and a scratch
// directory that takes the image files with it when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::bench {

// `size` bytes of pseudo-random content for `seed`.
std::vector<uint8_t> GeneratedImage(uint64_t seed, size_t size);

// The eight bytes of that content at byte 8 * `index` (in the machine's byte
// order), computed without the image: checking a read this way touches no
// memory the read did not.
uint64_t ImageWord(uint64_t seed, uint64_t index);

// Writes `bytes` to `path`; false, with the reason, when that fails.
bool WriteImage(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// A fresh directory inside `parent`, removed with its contents by the
// destructor.
class ScratchDir {
 public:
  ScratchDir() = default;
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool Create(const std::string& parent, std::string* error);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarnwick::bench

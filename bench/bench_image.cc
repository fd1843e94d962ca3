/*
 * Makes the image bytes, writes them to disk and manages the directory they lie in. GeneratedImage
 * steps through the same word sequence that ImageWord computes for one index, so the two must
 * change together. ScratchDir remembers a path only after creating it, and the destructor removes
 * just that path.
 */
#include "bench/bench_image.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/thread.h"

namespace tarnwick::bench {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStep = 0x9E3779B97F4A7C15ull;

// Word i is a mix of seed + (i + 1) * kStep, so any word can be had alone.
uint64_t Mix(uint64_t z) {
  // Each step is reversible modulo 2^64, so different inputs give different words and data from a
  // wrong aligned offset shows.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t ImageWord(uint64_t seed, uint64_t index) { return Mix(seed + (index + 1) * kStep); }

std::vector<uint8_t> GeneratedImage(uint64_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t value = Mix(state += kStep);
    // A size of 10 takes 8 bytes of word 0 and 2 of word 1.
    std::memcpy(&bytes[i], &value, std::min<size_t>(8, size - i));
  }
  return bytes;
}

bool WriteImage(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also sees a late write error.
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool ScratchDir::Create(const std::string& parent, std::string* error) {
  const fs::path base = parent.empty() ? fs::temp_directory_path() : fs::path(parent);
  // A few names in case an old run of the same process id left one behind.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path candidate =
        base / ("tw_cache_bench_" + std::to_string(platform::CurrentProcessId()) + "_" +
                std::to_string(attempt));
    std::error_code ec;
    fs::create_directories(base, ec);
    // An existing directory gives false here, and the next name is tried.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return true;
    }
  }
  *error = "cannot create a scratch directory in " + base.string();
  return false;
}

}  // namespace tarnwick::bench

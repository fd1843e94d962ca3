/*
 * Builds one generated disk image per spec and serves them all from a single NBD server. The
 * constructor fills the providers and the exports side by side, each export keeping a raw pointer
 * to its provider, and Start hands the exports to the server.
 */
#include "nbd/nbd_test_disks.h"

#include <boost/asio/ip/address.hpp>

#include "support/image_bytes.h"

namespace tarnwick::test {

DiskDescriptor TestDescriptor(uint64_t size, uint8_t key_seed) {
  DiskDescriptor descriptor{};
  descriptor.length = kReadParamsLength;
  descriptor.app_id = 7;
  descriptor.file_id = 0x51;
  descriptor.disk_size = size;
  for (size_t i = 0; i < kDiskKeySize; ++i) {
    // Cut to a byte: seed 1 gives 31, 32, 33 and so on, seed 2 starts at 62.
    descriptor.disk_key[i] = static_cast<uint8_t>(key_seed * 31 + i);
  }
  return descriptor;
}

NbdTestDisks::NbdTestDisks(const std::vector<TestDiskSpec>& specs, CompletionMode mode) {
  uint8_t seed = 1;
  for (const TestDiskSpec& spec : specs) {
    const DiskDescriptor descriptor = TestDescriptor(spec.size, seed);
    providers_.push_back(std::make_unique<ImageProvider>(
        &host_, ImageBytes(seed, static_cast<size_t>(spec.size)), descriptor, mode));
    exports_.push_back(host::NbdExport{spec.name, spec.size, providers_.back().get(), descriptor});
    ++seed;
  }
}

NbdTestDisks::~NbdTestDisks() {
  ReleaseAll();
  // The server goes before the providers, because its exports point at them.
  server_.reset();
  providers_.clear();
}

bool NbdTestDisks::Start(unsigned read_threads, std::string* error) {
  server_ = std::make_unique<host::NbdServer>(exports_, read_threads);
  return server_->Start(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), error);
}

void NbdTestDisks::ReleaseAll() {
  for (auto& provider : providers_) {
    provider->Release();
    provider->UnblockReads();
  }
}

}  // namespace tarnwick::test

// Pushed blocks checked against a data server that vouches, as the
// "VorEzoRoduvad" handler checks them (PushChecks::Check after
// ParsePushBody), with no network: the set-up gives the checks a server
// that vouches for two disks and every digest of both, so each push reaches
// the hash comparison. The host has opened disk A only.
//
// Disk A is 514 blocks and 1000 bytes: a full digest range, then a short one
// that ends in the short last block. Disk B is served but not opened. The
// bytes of both come from a function of the disk and the offset, so the
// fuzzer knows each block's true bytes without holding the disks.
//
// Byte 0 odd: a push built from the true bytes of a block and changed by the
// input (see Build); byte 0 even: the rest is a raw post_file_data body.
// Either way a push the handler would check must be verified exactly when it
// carries the true bytes, whole, of a block of disk A at its 128 KiB-aligned
// offset, and refused otherwise; never pending, never taken unverified.
#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_logger.h"
#include "peer/peer_options.h"
#include "peer/push_body.h"
#include "peer/push_check.h"
#include "peer/server_answers.h"
#include "platform/sha256.h"
#include "tarnwick/disk_descriptor.h"

namespace {

using namespace tarnwick;
using peer::PushVerdict;

constexpr uint64_t kBlock = 131072;

struct Disk {
  std::array<uint8_t, peer::kDiskKeySize> key;
  uint64_t size;
  uint64_t seed;
  uint64_t blocks() const { return (size + kBlock - 1) / kBlock; }
  uint64_t BlockLength(uint64_t block) const {
    return block + 1 < blocks() ? kBlock : size - block * kBlock;
  }
};

const Disk kDiskA{{'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A',
                   'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 1},
                  514 * kBlock + 1000, 0x9e3779b97f4a7c15ull};
const Disk kDiskB{{'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B',
                   'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 2},
                  3 * kBlock, 0xc2b2ae3d27d4eb4full};
const std::array<uint8_t, peer::kDiskKeySize> kUnknownKey{'U', 'U', 'U', 'U', 'U', 'U', 'U',
                                                          'U', 'U', 'U', 'U', 'U', 'U', 'U',
                                                          'U', 'U', 'U', 'U', 'U', 3};

[[noreturn]] void Fail(const char* what, uint64_t offset, uint32_t length) {
  std::fprintf(stderr, "push_verified_fuzz: %s (offset %llu, length %u)\n", what,
               static_cast<unsigned long long>(offset), length);
  std::abort();
}

// The disk's bytes at `offset`, 8 at a time (splitmix64 of the word's index).
void FillTrue(const Disk& disk, uint64_t offset, uint8_t* out, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint64_t at = offset + i;
    uint64_t z = (at / 8) * 0x9e3779b97f4a7c15ull + disk.seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    out[i] = static_cast<uint8_t>(z >> (8 * (at % 8)));
  }
}

std::string Digests(const Disk& disk, uint64_t first, uint64_t count) {
  std::string digests;
  std::vector<uint8_t> block(kBlock);
  for (uint64_t b = first; b < first + count; ++b) {
    const uint64_t length = disk.BlockLength(b);
    FillTrue(disk, b * kBlock, block.data(), length);
    uint8_t digest[platform::kSha256Size];
    if (platform::Sha256(block.data(), length, digest) != 0) Fail("set-up hash", b * kBlock, 0);
    digests.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  return digests;
}

struct Checks {
  boost::asio::io_context io;  // never run: nothing is ever sent
  peer::PeerOptions options;
  peer::PushChecks checks{io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9),
                          options, *fuzz::QuietLogger()};

  Checks() {
    checks.server().AssumeVouches({{kDiskA.key, kDiskA.size}, {kDiskB.key, kDiskB.size}});
    for (const Disk* disk : {&kDiskA, &kDiskB}) {
      for (uint64_t first = 0; first < disk->blocks(); first += peer::kDigestRangeBlocks) {
        const uint64_t count = std::min<uint64_t>(peer::kDigestRangeBlocks, disk->blocks() - first);
        if (!checks.digests().Accept(disk->key.data(), disk->size, first, Digests(*disk, first, count))) {
          Fail("set-up digests refused", first * kBlock, 0);
        }
      }
    }
  }
};

Checks& TheChecks() {
  static Checks* checks = new Checks();
  return *checks;
}

uint32_t Little(const uint8_t* p, size_t n) {
  uint32_t value = 0;
  for (size_t i = 0; i < n; ++i) value |= uint32_t{p[i]} << (8 * i);
  return value;
}

// The odd form, after byte 0:
//   2 bytes  block index (modulo disk A's blocks + 3: past the end too)
//   1 byte   bit 0 off the grid (by 1 + the next byte), bits 1-2 the disk
//            (0, 1: A; 2: B; 3: one the server does not know), bit 3 a
//            48-byte descriptor, bit 4 a descriptor that lies about the size
//   1 byte   the off-grid distance
//   2 bytes  signed change of the length
//   then     4 bytes each: a 3-byte position (modulo the length), a xor
std::vector<uint8_t> Build(const uint8_t* in, size_t size) {
  uint8_t head[6] = {};
  std::memcpy(head, in, std::min<size_t>(size, sizeof head));
  const uint8_t flags = head[2];
  const unsigned which = (flags >> 1) & 3;
  const Disk& disk = which == 2 ? kDiskB : kDiskA;
  const uint64_t block = Little(head, 2) % (kDiskA.blocks() + 3);
  uint64_t offset = block * kBlock + ((flags & 1) ? 1 + head[3] : 0);
  const int16_t delta = static_cast<int16_t>(Little(head + 4, 2));
  const uint64_t true_length = block < disk.blocks() ? disk.BlockLength(block) : kBlock;
  const int64_t wanted = static_cast<int64_t>(true_length) + delta;
  const uint32_t length = static_cast<uint32_t>(std::clamp<int64_t>(wanted, 0, peer::kPushMaxData));

  DiskDescriptor descriptor{};
  const uint8_t d = (flags & 8) ? 48 : 44;
  descriptor.length = d;
  descriptor.app_id = 1;
  descriptor.disk_size = (flags & 16) ? ~uint64_t{0} : disk.size;
  std::memcpy(descriptor.disk_key, which == 3 ? kUnknownKey.data() : disk.key.data(),
              peer::kDiskKeySize);
  std::vector<uint8_t> body(d + peer::kPushFieldsSize + length);
  peer::WritePushHeader(reinterpret_cast<const uint8_t*>(&descriptor), offset, length, body.data());
  uint8_t* data = body.data() + d + peer::kPushFieldsSize;
  FillTrue(disk, offset, data, length);
  for (size_t at = sizeof head; length != 0 && at + 4 <= size; at += 4) {
    data[Little(in + at, 3) % length] ^= in[at + 3];
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Checks& checks = TheChecks();
  std::vector<uint8_t> body = (data[0] & 1) ? Build(data + 1, size - 1)
                                            : std::vector<uint8_t>(data + 1, data + size);
  peer::PushBody push;
  if (peer::ParsePushBody(body.data(), body.size(), &push) != peer::PushBodyCheck::kValid) return 0;

  // As the handler asks: the host's opening decides for a vouching server.
  const uint8_t* key = push.descriptor + offsetof(DiskDescriptor, disk_key);
  const bool opened = std::memcmp(key, kDiskA.key.data(), peer::kDiskKeySize) == 0;
  const PushVerdict verdict = checks.checks.Check(push, checks.checks.vouching(), opened);

  bool genuine = false;
  if (opened && push.offset % kBlock == 0 && push.offset / kBlock < kDiskA.blocks() &&
      push.length == kDiskA.BlockLength(push.offset / kBlock)) {
    std::vector<uint8_t> truth(push.length);
    FillTrue(kDiskA, push.offset, truth.data(), truth.size());
    genuine = std::memcmp(truth.data(), push.data, push.length) == 0;
  }
  switch (verdict) {
    case PushVerdict::kVerified:
      if (!genuine) Fail("bytes that are not the block's verified", push.offset, push.length);
      break;
    case PushVerdict::kRefused:
      if (genuine) Fail("the block's own bytes refused", push.offset, push.length);
      break;
    case PushVerdict::kPending:
      Fail("pending with every digest in", push.offset, push.length);
    case PushVerdict::kUnverified:
      Fail("taken unverified from a server that vouches", push.offset, push.length);
  }
  return 0;
}

// The data server's answers that the push checks rely on, checked as a whole:
// a short, long or malformed answer is refused entirely, nothing of it kept.
//
//   ParseDiskList   the body of GET /api/disks: a JSON array of objects, each
//                   with a "key" string of 40 hexadecimal digits (either case)
//                   and a "size" unsigned decimal integer (other members, of
//                   any JSON type but nested containers, are skipped). False,
//                   and `out` left empty, for anything else: no array, an
//                   object without both, a key of another form, a size out of
//                   64 bits, text after the array, nesting inside an object.
//   DigestAnswerOk  a digest range answer for `count` blocks: status 200 and
//                   exactly count x 32 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::peer {

inline constexpr std::size_t kDiskKeySize = 20;
inline constexpr std::size_t kDigestSize = 32;

struct ServedDisk {
  std::array<uint8_t, kDiskKeySize> key;
  uint64_t size;
};

bool ParseDiskList(std::string_view body, std::vector<ServedDisk>* out);

bool DigestAnswerOk(unsigned status, std::string_view body, uint32_t count);

// The 40 upper-case hexadecimal digits of `key`, as the server's queries take them.
std::string_view::size_type FormatKeyHex(const uint8_t* key, char out[2 * kDiskKeySize]);

}  // namespace tarnwick::peer

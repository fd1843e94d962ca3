// The data server's answers that the push checks trust: a disk list and a
// digest range answer. Byte 0 picks which; the rest is the body. A disk list
// is taken whole or not at all, and one taken lists only well-formed disks;
// a digest answer is taken only at exactly 32 bytes per block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "peer/server_answers.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "server_answers_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::peer;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const uint32_t count = data[0] >> 1;
    const bool ok = DigestAnswerOk(200, body, count);
    if (ok != (body.size() == uint64_t{count} * kDigestSize)) Fail("digest answer misjudged");
    if (DigestAnswerOk(503, body, count)) Fail("a 503 answer taken");
    return 0;
  }
  std::vector<ServedDisk> disks(1);
  const bool ok = ParseDiskList(body, &disks);
  if (!ok && !disks.empty()) Fail("a refused list left disks");
  if (ok) {
    // What was taken prints back as a list that is taken the same.
    std::string again = "[";
    for (const ServedDisk& disk : disks) {
      char hex[2 * kDiskKeySize];
      FormatKeyHex(disk.key.data(), hex);
      if (again.size() > 1) again += ",";
      again += "{\"key\":\"" + std::string(hex, sizeof hex) +
               "\",\"size\":" + std::to_string(disk.size) + "}";
    }
    again += "]";
    std::vector<ServedDisk> reread;
    if (!ParseDiskList(again, &reread) || reread.size() != disks.size()) Fail("list not stable");
    for (size_t i = 0; i < disks.size(); ++i) {
      if (reread[i].key != disks[i].key || reread[i].size != disks[i].size) Fail("disk changed");
    }
  }
  return 0;
}

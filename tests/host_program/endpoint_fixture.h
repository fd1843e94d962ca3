// The fixture of the tests of the host-facing endpoints: the three disks of
// ThreeDisks() served by tarnwick-server, and a host for applications 1 and
// 7 with host value kHostValue, a cache of kCacheGiB GiB and no read-ahead
// (so that a read sends no request beyond its own). Clients are curl and
// raw sockets on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host_program/host_program_fixture.h"
#include "support/hex_text.h"

namespace tarnwick::test {

inline constexpr uint16_t kHostValue = 4242;
inline constexpr uint64_t kCacheGiB = 2;
inline constexpr uint32_t kBlock = 131072;

// What curl got back.
struct CurlAnswer {
  int code = 0;  // 0: curl failed
  std::string content_type;
  std::string body;
};

class EndpointTest : public HostProgramTest {
 protected:
  void SetUp() override;
  // Arguments the host gets after the fixture's own.
  virtual std::vector<std::string> ExtraHostArgs() const { return {}; }
  // Arguments the data server gets after the fixture's own.
  virtual std::vector<std::string> ExtraServerArgs() const { return {}; }

  // `method` `target` at the host (or at the data server, `at_server`), with
  // `body` sent when it is not empty or the method is POST.
  CurlAnswer Call(const std::string& method, const std::string& target, std::string_view body = {},
                  bool at_server = false);
  // curl -i --raw: the answer's head and body as they arrived.
  std::string RawAnswer(const std::string& url, const std::vector<std::string>& extra_args = {});
  // A member of the data server's /api/stats, such as {"requests", "data"};
  // -1 when there is none.
  int64_t ServerStat(const std::string& group, const std::string& name);
  // `length` bytes at `offset` of the host's export `name`, through a raw
  // NBD connection; false with the reason in `*error`.
  bool ReadExport(const std::string& name, uint64_t offset, uint32_t length, std::string* bytes,
                  std::string* error);
  // Writes `bytes` to a new file of the temporary folder; its path.
  std::string BodyFile(std::string_view bytes);
};

// A post_file_data body for `disk` as the host describes it: a descriptor of
// `d` bytes (byte 0 = d; app id, size and key where they fit), the block
// offset, 4 reserved bytes, `length_field`, and `data`.
std::string PushBody(const HostDiskLine& disk, uint8_t d, uint64_t offset, uint32_t length_field,
                     std::string_view data);

}  // namespace tarnwick::test

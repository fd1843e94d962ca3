// Pushes to a PC's host from inside and from outside its networks: a PC of
// the café has its pushes served, while a sender on an address outside every
// network of the receiving PC (routed to it across the same bridge) has its
// connection closed, its forged block never stored, and its address named
// once on the host's standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netns/host_cafe.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;

constexpr size_t kBlock = 131072;
constexpr size_t kReceiver = 1, kSender = 2;
// The sender's second address: outside the café's subnet, and so outside
// every network of the receiver's interfaces.
constexpr char kOutside[] = "198.51.100.7";
constexpr char kOutsideNet[] = "198.51.100.0/24";
constexpr char kStored[] = "{\"code\":\"0x0\",\"cmd\":\"post_file_data\"}";
constexpr char kAlreadyThere[] = "{\"code\":\"0xC0000154\",\"cmd\":\"post_file_data\"}";

// A post_file_data body: a 44-byte descriptor of a disk of application 1
// with the key `key_byte` x 20, block offset 0, a whole block of `fill`.
std::string PushBody(char key_byte, char fill) {
  std::string body(44, '\0');
  body[0] = 44;
  body[8] = 1;
  body[16 + 3] = 1;  // the disk's size: 16 MiB
  for (size_t i = 24; i < 44; ++i) body[i] = key_byte;
  body += std::string(8, '\0') + std::string(4, '\0');
  const uint32_t length = kBlock;
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(length >> (8 * i)));
  return body + std::string(kBlock, fill);
}

// The pushes are made up, so the server is one that cannot vouch for them.
class PushSenderTest : public HostCafeTest {
 protected:
  PushSenderTest() { server_args_ = {"--no-digests"}; }

  // curl's exit code; its output (HTTP code, then the body) in `*out`.
  int PushFrom(const std::string& source, const std::string& body_path, std::string* out) {
    out->clear();
    return cafe().RunToEnd(
        pc(kSender).host, "curl",
        {"-sS", "--max-time", "10", "--interface", source, "-w", "\n%{http_code}", "-H",
         "Content-Type: application/octet-stream", "--data-binary", "@" + body_path,
         pc(kReceiver).process.HttpUrl("/VorEzoRoduvad/post_file_data")},
        out);
  }
  size_t RefusalLines() const {
    const std::string err = PcStderr(kReceiver);
    size_t count = 0;
    for (size_t at = err.find("refused a push from"); at != std::string::npos;
         at = err.find("refused a push from", at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(PushSenderTest, PushesFromOutsideThePcsNetworksAreClosedAndLoggedOnce) {
  StartCafe({{"alpha", 3 * kBlock + 100, 1, 41}}, 2);
  ASSERT_FALSE(HasFatalFailure());
  RunIn(pc(kSender).host, "ip", {"addr", "add", std::string(kOutside) + "/24", "dev", "eth0"});
  RunIn(pc(kReceiver).host, "ip", {"route", "add", kOutsideNet, "dev", "eth0"});
  ASSERT_FALSE(HasFailure());

  const std::string forged = dir_.WriteFile("forged.body", PushBody('\x5c', '\x66'));
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Closed without an answer: curl sees an empty reply or a reset.
    EXPECT_NE(PushFrom(kOutside, forged, &out), 0) << out;
    EXPECT_THAT(out, Not(HasSubstr("post_file_data")));
  }
  EXPECT_EQ(RefusalLines(), 1u) << PcStderr(kReceiver);
  EXPECT_THAT(PcStderr(kReceiver), HasSubstr(std::string("refused a push from ") + kOutside));

  // The outside sender still reaches the rest of the host.
  out.clear();
  ASSERT_EQ(cafe().RunToEnd(pc(kSender).host, "curl",
                            {"-sS", "--fail", "--max-time", "10", "--interface", kOutside,
                             pc(kReceiver).process.HttpUrl("/VorEzoRoduvad/get_netbar_addr")},
                            &out),
            0)
      << out;
  EXPECT_THAT(out, HasSubstr("get_netbar_addr"));

  // From the café's own network the same block is served, and stored only
  // now: the refused pushes left nothing in the cache.
  ASSERT_EQ(PushFrom(PcAddress(kSender), forged, &out), 0) << out;
  EXPECT_EQ(out, std::string(kStored) + "\n200");
  ASSERT_EQ(PushFrom(PcAddress(kSender), forged, &out), 0) << out;
  EXPECT_EQ(out, std::string(kAlreadyThere) + "\n200");
  EXPECT_EQ(RefusalLines(), 1u) << PcStderr(kReceiver);
}

}  // namespace
}  // namespace tarnwick::test

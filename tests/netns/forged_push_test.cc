// Forged pushes in a café whose data server vouches for its blocks: a
// hostile PC pushes made-up bytes for blocks the victim has not read yet,
// every form of forgery is refused with the bad-digest answer, and the
// victim's reads return the disk's true bytes. A genuine push is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host_program/host_program_fixture.h"
#include "netns/host_cafe.h"
#include "support/image_bytes.h"

namespace tarnwick::test {
namespace {

constexpr uint64_t kBlock = 131072;
constexpr size_t kVictim = 1, kAttacker = 2;
// Three whole blocks and a short last one.
constexpr uint64_t kAlphaSize = 3 * kBlock + 100;
constexpr char kStored[] = "{\"code\":\"0x0\",\"cmd\":\"post_file_data\"}\n200";
constexpr char kBadDigest[] =
    "{\"code\":\"0x80096010\",\"cmd\":\"post_file_data\",\"msg\":\"bad digest\"}\n200";
constexpr char kPending[] = "0x8000000A";

// A post_file_data body: a 44-byte descriptor of application 1 with `key`,
// then `offset`, the length field `length` and `data`.
std::string PushBody(const Key& key, uint64_t size, uint64_t offset, uint32_t length,
                     const std::string& data) {
  std::string body(44, '\0');
  body[0] = 44;
  body[8] = 1;
  for (int i = 0; i < 8; ++i) body[16 + i] = static_cast<char>(size >> (8 * i));
  for (size_t i = 0; i < 20; ++i) body[24 + i] = static_cast<char>(key[i]);
  for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>(offset >> (8 * i)));
  body += std::string(4, '\0');
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(length >> (8 * i)));
  return body + data;
}

class CafeForgedPushTest : public HostCafeTest {
 protected:
  void SetUp() override {
    // beta is application 2: the victim's host (application 1) never opens it.
    StartCafe({{"alpha", kAlphaSize, 1, 61}, {"beta", 2 * kBlock, 2, 62}}, 2);
  }

  const DiskLine& Disk(const std::string& name) {
    const DiskLine* disk = server_.FindDisk(name);
    EXPECT_NE(disk, nullptr) << name;
    static const DiskLine none;
    return disk != nullptr ? *disk : none;
  }

  // The attacker's push to the victim: the answer body, a line, the status.
  // Asked again while the answer is "pending" (digests not in yet).
  std::string Push(const std::string& body) {
    static int serial = 0;
    const std::string path = dir_.WriteFile("push-" + std::to_string(serial++) + ".body", body);
    std::string out;
    for (int attempt = 0; attempt < 100; ++attempt) {
      out.clear();
      cafe().RunToEnd(pc(kAttacker).host, "curl",
                      {"-sS", "--max-time", "10", "-w", "\n%{http_code}", "-H",
                       "Content-Type: application/octet-stream", "--data-binary", "@" + path,
                       pc(kVictim).process.HttpUrl("/VorEzoRoduvad/post_file_data")},
                      &out);
      if (out.find(kPending) == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }

  std::string ReadWhole(const std::string& disk) {
    const std::string out = OutputPath("victim-" + disk + ".copy");
    RunIn(pc(kVictim).host, "nbdcopy", {pc(kVictim).process.NbdUri(disk), out});
    return ReadFileBytes(out);
  }
};

TEST_F(CafeForgedPushTest, EveryForgeryIsRefusedAndTheVictimReadsTheTrueBytes) {
  ASSERT_FALSE(HasFatalFailure());
  const DiskLine& alpha = Disk("alpha");
  const DiskLine& beta = Disk("beta");
  const std::string& image = Image("alpha");
  const std::string junk = ImageBytes(666, kBlock);
  Key stranger;
  stranger.fill(0x5C);

  struct Forgery {
    const char* what;
    std::string body;
  };
  const std::string last = image.substr(3 * kBlock);
  std::string flipped_last = last;
  flipped_last[7] ^= 1;
  const std::vector<Forgery> forgeries = {
      {"whole block", PushBody(alpha.key, kAlphaSize, 0, kBlock, junk)},
      {"short last block", PushBody(alpha.key, kAlphaSize, 3 * kBlock, 100, flipped_last)},
      {"wrong length", PushBody(alpha.key, kAlphaSize, kBlock, 1000, image.substr(kBlock, 1000))},
      {"off the grid", PushBody(alpha.key, kAlphaSize, 4096, 4096, image.substr(4096, 4096))},
      {"past the end", PushBody(alpha.key, 8 * kBlock, 4 * kBlock, kBlock, junk)},
      {"disk not opened",
       PushBody(beta.key, 2 * kBlock, 0, kBlock, Image("beta").substr(0, kBlock))},
      {"disk the server does not know", PushBody(stranger, kAlphaSize, 0, kBlock, junk)},
  };
  for (const Forgery& forgery : forgeries) {
    EXPECT_EQ(Push(forgery.body), kBadDigest) << forgery.what;
  }
  EXPECT_TRUE(ReadWhole("alpha") == image) << "a forged block reached a read";

  // A genuine push of a block the victim holds already is the store's
  // answer; the forged ones left nothing that a true one would meet.
  EXPECT_EQ(
      Push(PushBody(alpha.key, kAlphaSize, 2 * kBlock, kBlock, image.substr(2 * kBlock, kBlock))),
      "{\"code\":\"0xC0000154\",\"cmd\":\"post_file_data\"}\n200");
}

TEST_F(CafeForgedPushTest, AGenuinePushIsTakenAndReadBack) {
  ASSERT_FALSE(HasFatalFailure());
  const DiskLine& alpha = Disk("alpha");
  const std::string& image = Image("alpha");
  for (uint64_t index = 0; index < 4; ++index) {
    const std::string block = image.substr(index * kBlock, kBlock);
    EXPECT_EQ(Push(PushBody(alpha.key, kAlphaSize, index * kBlock,
                            static_cast<uint32_t>(block.size()), block)),
              kStored)
        << index;
  }
  EXPECT_TRUE(ReadWhole("alpha") == image);
}

}  // namespace
}  // namespace tarnwick::test

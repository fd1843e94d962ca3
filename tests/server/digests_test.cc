// GET /api/digests: block digests checked against OpenSSL over the image's
// own bytes, the refusals, the answer while hashing is held back, a server
// started with --no-digests, and the largest range.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "server/server_harness.h"
#include "support/eventually.h"
#include "support/hex_text.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;

constexpr size_t kBlock = 131072;

std::string Sha256Of(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The digests of blocks `first` to `first + count - 1` of `image`, computed
// here from its bytes.
std::string ExpectedDigests(const std::string& image, size_t first, size_t count) {
  std::string digests;
  for (size_t block = first; block < first + count; ++block)
    digests += Sha256Of(image.substr(block * kBlock, kBlock));
  return digests;
}

// Polls a request every 20 ms until `done` holds or `limit` has passed.
template <typename Predicate>
bool PollUntil(Predicate done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Answer {
  int status = 0;
  std::string retry_after;  // empty: none
  std::string body;
};

class DigestsTest : public ServerTest {
 protected:
  Answer Fetch(const std::string& target, const std::vector<std::string>& extra = {}) {
    const std::string body_path = (dir_.path() / "body").string();
    const std::string head_path = (dir_.path() / "head").string();
    std::remove(body_path.c_str());
    std::remove(head_path.c_str());
    std::vector<std::string> args = {"-o", body_path, "-D", head_path, "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server_.Url(target));
    Answer answer;
    const std::string code = Curl(args);
    answer.status = code == "curl failed" ? -1 : std::stoi(code);
    std::ifstream body(body_path, std::ios::binary);
    answer.body.assign(std::istreambuf_iterator<char>(body), {});
    std::ifstream head(head_path);
    for (std::string line; std::getline(head, line);) {
      if (line.rfind("Retry-After: ", 0) == 0)
        answer.retry_after = line.substr(13, line.find('\r') - 13);
    }
    return answer;
  }

  std::string Query(const std::string& key_hex, uint64_t first, uint64_t count) {
    return "/api/digests?key=" + key_hex + "&first=" + std::to_string(first) +
           "&count=" + std::to_string(count);
  }

  // The server hashes its images after it starts listening.
  void WaitUntilReady(const std::string& disk) {
    ASSERT_TRUE(Eventually([&] { return StderrLines("digests of " + disk + " ready") == 1; },
                           std::chrono::seconds(60)))
        << server_.Stderr();
  }
};

TEST_F(DigestsTest, DigestsAreTheSha256OfEachBlockTheLastOverItsOwnLength) {
  StartServer();
  WaitUntilReady("alpha");
  WaitUntilReady("beta");
  const std::string alpha_key = server_.disk("alpha").key_hex;
  constexpr size_t kAlphaBlocks = (kAlphaSize + kBlock - 1) / kBlock;
  struct Case {
    std::string key;
    const std::string* image;
    size_t first;
    size_t count;
  };
  std::string lower_key = alpha_key;
  for (char& c : lower_key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {alpha_key, &alpha_, 0, kAlphaBlocks},         // the whole disk, short last block
      {alpha_key, &alpha_, kAlphaBlocks - 1, 1},     // the short last block alone
      {alpha_key, &alpha_, 5, 3},                    // a range inside
      {lower_key, &alpha_, 0, 1},                    // the key in lower case
      {server_.disk("beta").key_hex, &beta_, 0, 1},  // a disk shorter than a block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Query(c.key, c.first, c.count));
    const Answer answer = Fetch(Query(c.key, c.first, c.count));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Hex(answer.body), Hex(ExpectedDigests(*c.image, c.first, c.count)));
  }
  // Progress went to standard error; standard output kept its start-up
  // lines and nothing more.
  EXPECT_EQ(server_.Stop(), 0);
  std::string rest;
  server_.child().ReadAll(&rest, kWait);
  EXPECT_EQ(rest, "");
}

TEST_F(DigestsTest, RequestsOutsideTheRulesAreRefused) {
  StartServer();
  WaitUntilReady("alpha");
  const std::string key = server_.disk("alpha").key_hex;
  const std::string blocks = std::to_string((kAlphaSize + kBlock - 1) / kBlock);  // 21
  struct Case {
    std::string query;
    int status;
  };
  const std::vector<Case> cases = {
      {"", 400},
      {"?first=0&count=1", 400},
      {"?key=" + key, 400},
      {"?key=" + key + "&count=1", 400},
      {"?key=" + key + "&first=0", 400},
      {"?key=" + key.substr(1) + "&first=0&count=1", 400},        // 39 digits
      {"?key=" + key + "0&first=0&count=1", 400},                 // 41 digits
      {"?key=G" + key.substr(1) + "&first=0&count=1", 400},       // not hexadecimal
      {"?key=" + key + "&key=" + key + "&first=0&count=1", 400},  // twice
      {"?key=" + key + "&first=0&count=0", 400},
      {"?key=" + key + "&first=0&count=65537", 400},
      {"?key=" + key + "&first=" + blocks + "&count=1", 400},  // past the end
      {"?key=" + key + "&first=20&count=2", 400},              // runs past the end
      {"?key=" + key + "&first=18446744073709551615&count=2", 400},
      {"?key=" + key + "&first=99999999999999999999&count=1", 400},  // not a 64-bit number
      {"?key=" + key + "&first=-1&count=1", 400},
      {"?key=" + key + "&first=+1&count=1", 400},
      {"?key=" + key + "&first=0&count=1x", 400},
      {"?key=" + key + "&first=0&count=", 400},
      {"?key=0000000000000000000000000000000000000000&first=0&count=1", 404},
      {"?key=" + key + "&first=0&count=" + blocks, 200},
      {"?count=1&first=20&key=" + key + "&other=1", 200},  // any order, unknown names ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = Fetch("/api/digests" + c.query);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_THAT(answer.body, HasSubstr("\"ok\":false"));
    }
  }
  EXPECT_EQ(Fetch(Query(key, 0, 1), {"-X", "POST"}).status, 405);
}

TEST_F(DigestsTest, RangeNotHashedYetIsAnswered503WithRetryAfter) {
  // Every chunk is held far longer than the test runs.
  StartServer({"--digest-delay-ms", "3600000"});
  const std::string key = server_.disk("alpha").key_hex;
  for (const auto& [first, count] : std::vector<std::pair<int, int>>{{0, 1}, {20, 1}, {0, 21}}) {
    SCOPED_TRACE(Query(key, first, count));
    const Answer answer = Fetch(Query(key, first, count));
    EXPECT_EQ(answer.status, 503) << answer.body;
    ASSERT_FALSE(answer.retry_after.empty());
    const int seconds = std::stoi(answer.retry_after);
    EXPECT_GE(seconds, 1);
    EXPECT_LE(seconds, 60);
  }
  // The checks that need no digests still answer.
  EXPECT_EQ(Fetch(Query(key, 21, 1)).status, 400);
  EXPECT_EQ(Fetch("/api/digests").status, 400);
  EXPECT_EQ(StderrLines("ready"), 0u);
}

TEST_F(DigestsTest, HeldHashingGoesOnAndTheRangeIsServedOnceReady) {
  StartServer({"--digest-delay-ms", "300", "--digest-threads", "1"});
  const std::string key = server_.disk("alpha").key_hex;
  EXPECT_EQ(Fetch(Query(key, 0, 1)).status, 503);
  Answer answer;
  ASSERT_TRUE(PollUntil([&] { return (answer = Fetch(Query(key, 0, 21))).status != 503; },
                        std::chrono::seconds(60)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Hex(answer.body), Hex(ExpectedDigests(alpha_, 0, 21)));
}

TEST_F(DigestsTest, BlocksTheImageNoLongerHoldsAre500AndTheOthersServed) {
  // Hashing is held long enough for the image to lose its last blocks
  // first; alpha's 21 blocks are one chunk, beta's one block another.
  StartServer({"--digest-delay-ms", "5000"});
  std::filesystem::resize_file(dir_.path() / "alpha.img", 10 * kBlock);
  ASSERT_TRUE(Eventually([&] { return StderrLines("digests of alpha done") == 1; },
                         std::chrono::seconds(60)))
      << server_.Stderr();
  EXPECT_EQ(StderrLines("21 blocks, 21 of them unreadable"), 1u) << server_.Stderr();
  for (const uint64_t first : {0, 20}) {
    const Answer answer = Fetch(Query(server_.disk("alpha").key_hex, first, 1));
    EXPECT_EQ(answer.status, 500) << answer.body;
  }
  WaitUntilReady("beta");
  const Answer beta = Fetch(Query(server_.disk("beta").key_hex, 0, 1));
  EXPECT_EQ(beta.status, 200);
  EXPECT_EQ(Hex(beta.body), Hex(Sha256Of(beta_)));
}

TEST_F(DigestsTest, NoDigestsServerHasNoRouteWhateverTheQuery) {
  StartServer({"--no-digests"});
  const std::string key = server_.disk("alpha").key_hex;
  for (const std::string& target :
       {std::string("/api/digests"), Query(key, 0, 1), Query(key, 0, 0)}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Fetch(target).status, 404);
  }
  EXPECT_EQ(Fetch("/api/ping").status, 200);
  EXPECT_EQ(StderrLines("digests"), 0u);
}

TEST(DigestsLargeDisk, TheLargestRangeIsServedWhole) {
  // 65536 + 3 blocks, sparse but for three blocks of data.
  constexpr uint64_t kBlocks = 65536 + 3;
  TempDir dir;
  const std::string path = (dir.path() / "large.img").string();
  const std::vector<std::pair<uint64_t, std::string>> written = {
      {0, ImageBytes(5, kBlock)},
      {40000, ImageBytes(6, kBlock)},
      {kBlocks - 1, ImageBytes(7, 1000)}};
  {
    std::fstream out(path, std::ios::out | std::ios::binary);
    for (const auto& [block, bytes] : written) {
      out.seekp(static_cast<std::streamoff>(block * kBlock));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_TRUE(out.good());
  }
  ServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(dir, {"--disk", "large=" + path}, &error)) << error;
  const std::string key = server.disk("large").key_hex;
  ASSERT_EQ(server.disk("large").size, (kBlocks - 1) * kBlock + 1000);

  const std::string zero_digest = Sha256Of(std::string(kBlock, '\0'));
  auto expected = [&](uint64_t first) {
    std::string digests;
    for (uint64_t block = first; block < first + 65536; ++block) {
      std::string digest = zero_digest;
      for (const auto& [at, bytes] : written) {
        if (at == block) digest = Sha256Of(bytes);
      }
      digests += digest;
    }
    return digests;
  };
  const std::string url_base = "http://" + server.address() + "/api/digests?key=" + key;
  const std::string body_path = (dir.path() / "body").string();
  for (const uint64_t first : {uint64_t{0}, kBlocks - 65536}) {
    SCOPED_TRACE(first);
    std::string code;
    ASSERT_TRUE(PollUntil(
        [&] {
          code = Curl({"-o", body_path, "-w", "%{http_code}",
                       url_base + "&first=" + std::to_string(first) + "&count=65536"});
          return code != "503";
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(code, "200");
    std::ifstream in(body_path, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(body.size(), 65536u * 32u);
    EXPECT_TRUE(body == expected(first));
  }
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", url_base + "&first=0&count=65537"}),
            "400");
  server.ExpectCleanStop();
}

}  // namespace
}  // namespace tarnwick::test

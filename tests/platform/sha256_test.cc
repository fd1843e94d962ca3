// SHA-256 over the system's hashing: the FIPS 180-2 vectors, threads hashing
// at once, and a whole block against the digest the data server answers for
// it, so the Windows build (run under wine) is held to the Linux server's
// digests.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "support/data_server.h"
#include "support/hex_text.h"

namespace tarnwick::test {
namespace {

using platform::kSha256Size;
using platform::Sha256;

std::string DigestHex(const void* data, size_t length) {
  uint8_t out[kSha256Size];
  EXPECT_EQ(Sha256(data, length, out), 0);
  return Hex(std::string_view(reinterpret_cast<const char*>(out), kSha256Size));
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

void PrintTo(const Vector& v, std::ostream* out) { *out << v.name; }

class Sha256VectorTest : public testing::TestWithParam<Vector> {};

TEST_P(Sha256VectorTest, MatchesTheStandardsDigest) {
  const Vector& v = GetParam();
  EXPECT_EQ(DigestHex(v.message.data(), v.message.size()), v.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256VectorTest,
    testing::Values(
        Vector{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"TwoBlocks448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"MillionA", std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        Vector{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}),
    [](const testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

TEST(Sha256Test, EmptyRangeMayHaveNoAddress) {
  EXPECT_EQ(DigestHex(nullptr, 0),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One 131072-byte block whose bytes run through every value unevenly.
std::string ReferenceBlock() {
  std::string block(131072, '\0');
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((i * 131 + (i >> 9) * 7 + 0x5A) & 0xFF);
  return block;
}

TEST(Sha256Test, ThreadsHashingAtOnceAllGetTheirOwnDigest) {
  // Each thread hashes its own message many times; a context or handle
  // shared wrongly between them mixes their digests.
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const std::string block = ReferenceBlock();
  std::vector<std::string> messages;
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    messages.push_back(block.substr(0, block.size() - static_cast<size_t>(t) * 4099));
    expected.push_back(DigestHex(messages.back().data(), messages.back().size()));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        uint8_t out[kSha256Size];
        if (Sha256(messages[t].data(), messages[t].size(), out) != 0 ||
            Hex(std::string_view(reinterpret_cast<const char*>(out), kSha256Size)) != expected[t]) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

namespace http = boost::beast::http;

// A GET to the data server on loopback; the answer's status and body.
bool Get(uint16_t port, const std::string& target, unsigned* status, std::string* body,
         std::string* error) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    *status = response.result_int();
    *body = std::move(response.body());
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

TEST(Sha256Test, BlockDigestEqualsTheDataServersDigest) {
  const std::string block = ReferenceBlock();
  // The same digest as Python's hashlib and sha256sum give for these bytes.
  EXPECT_EQ(DigestHex(block.data(), block.size()),
            "20c5a811f33d8cdee9817fbd103a0392c3db86994a1f61c244e86c4f60980b6c");

  if (DataServerPath().empty()) {
    GTEST_SKIP() << "no Linux tarnwick-server for this build (set TARNWICK_LINUX_SERVER)";
  }
  static std::atomic<int> counter{0};
  const std::string image = UnixTempDirectory() + "/tw_sha256_" +
                            std::to_string(platform::CurrentProcessId()) + "_" +
                            std::to_string(counter++) + ".img";
  {
    std::ofstream out(LocalPathOf(image), std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    ASSERT_TRUE(out.good()) << image;
  }
  struct Remove {
    std::string path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{LocalPathOf(image)};

  DataServer server;
  std::string error;
  ASSERT_TRUE(server.Start({"--disk", "reference=" + image}, 60, &error)) << error;
  unsigned status = 0;
  std::string body;
  ASSERT_TRUE(Get(server.port(), "/api/disks", &status, &body, &error)) << error;
  // [{"name":"reference","key":"KEYHEX",...}]
  const size_t key_at = body.find("\"key\":\"");
  ASSERT_NE(key_at, std::string::npos) << body;
  const std::string target = "/api/digests?key=" + body.substr(key_at + 7, 40) + "&first=0&count=1";
  // The server hashes its images after it starts listening.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    ASSERT_TRUE(Get(server.port(), target, &status, &body, &error)) << error;
    if (status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(status, 200u) << body;
  EXPECT_EQ(Hex(body), DigestHex(block.data(), block.size()));
}

}  // namespace
}  // namespace tarnwick::test

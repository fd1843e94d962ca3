/*
 * Checks the text of the HTTP upgrade request, first with the seat alone and then with a cookie
 * line added for a session, down to the line ends and the blank line that closes the headers.
 */
#include "channel/upgrade_request.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace tarnwick::channel {
namespace {

TEST(UpgradeRequestTest, PlainTextNamesTheSeat) {
  EXPECT_EQ(FormatUpgradeRequest("PC-042"),
            "GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nConnection: upgrade\r\nseat: PC-042\r\n\r\n");
  // An empty seat keeps its header line, with nothing after the blank.
  EXPECT_EQ(FormatUpgradeRequest(""),
            "GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nConnection: upgrade\r\nseat: \r\n\r\n");
}

struct CookieCase {
  uint64_t session;
  const char* digits;
};

class CookieLineTest : public testing::TestWithParam<CookieCase> {};

// The cookie line goes in before the closing blank line, so the request still ends with exactly
// one.
TEST_P(CookieLineTest, CookieLineEndsTheHeaderBlock) {
  const std::string plain = FormatUpgradeRequest("SEAT15CHARSLONG");
  const std::string expected =
      std::string(
          "GET / HTTP/1.1\r\nUpgrade: tcpsession\r\nConnection: upgrade\r\n"
          "seat: SEAT15CHARSLONG\r\ncookie: ") +
      GetParam().digits + "\r\n\r\n";
  EXPECT_EQ(AddCookieLine(plain, GetParam().session), expected);
}

// The two largest sessions have their top bit set and would come out negative if they were
// formatted as signed.
INSTANTIATE_TEST_SUITE_P(
    Sessions, CookieLineTest,
    testing::Values(CookieCase{0, "0"}, CookieCase{7, "7"}, CookieCase{1000, "1000"},
                    CookieCase{0x8000000000000000, "9223372036854775808"},
                    CookieCase{std::numeric_limits<uint64_t>::max(), "18446744073709551615"}),
    [](const auto& info) { return std::string("Session") + info.param.digits; });

}  // namespace
}  // namespace tarnwick::channel

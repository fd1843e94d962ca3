// The texts reach the program as GBK bytes, whatever the compiler.
#include "log/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::log {
namespace {

namespace sample {
#define TW_MESSAGE(name, text) inline constexpr char name[] = text;
#include "log_test/gbk_sample_gbk.inc"
#undef TW_MESSAGE
}  // namespace sample

TEST(MessagesTest, StartupLineIsGbk) {
  // 系统启动 in GBK.
  EXPECT_EQ(std::string(msg::kStartupLine),
            "[P%u] \t[\xCF\xB5\xCD\xB3\xC6\xF4\xB6\xAF]PC:%s, %s");
}

TEST(MessagesTest, AddressErrorIsGbk) {
  // 配置的服务器连接地址错误 in GBK.
  EXPECT_EQ(std::string(msg::kInitBadServerAddress),
            "[init] \xC5\xE4\xD6\xC3\xB5\xC4\xB7\xFE\xCE\xF1\xC6\xF7\xC1\xAC\xBD\xD3\xB5\xD8\xD6\xB7"
            "\xB4\xED\xCE\xF3");
}

TEST(MessagesTest, AsciiBetweenCharactersIsKept) {
  // 收到P2P文件数据: letters and digits right after double-byte characters.
  std::string text = msg::kPeerDataReceived;
  EXPECT_EQ(text.substr(0, 26),
            "[\xCA\xD5\xB5\xBD\xCA\xFD\xBE\xDD] \xCA\xD5\xB5\xBD" "P2P\xCE\xC4\xBC\xFE\xCA\xFD\xBE\xDD");
  EXPECT_EQ(text.substr(26), ":0x%X, off(0x%llX,%zX), %s");
}

TEST(MessagesTest, BackslashTrailBytesStayInTheCharacter) {
  // 誠 is D5 5C: its trail byte must not escape the 'n', the quote or the 0.
  EXPECT_EQ(sizeof(sample::kBackslashTrail), 12u);
  EXPECT_EQ(std::string(sample::kBackslashTrail), "\xD5\x5Cn\xD5\x5C\"\xD5\x5C" "0\xD5\x5C");
}

TEST(MessagesTest, DigitAfterCharacterIsNotPartOfTheEscape) {
  EXPECT_EQ(std::string(sample::kDigitAfterCharacter), "\xCF\xB5" "1\xCD\xB3" "2");
}

}  // namespace
}  // namespace tarnwick::log

/*
 * Tables of frame headers pin down two decisions: what status a reply gives its request, and
 * whether a header belongs to a request at all. JudgeReply is given the header and the request's
 * type, JudgeHeader the header and whether its id is in flight. Each table row becomes one test,
 * named by its label.
 */
#include "channel/reply_judgement.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace tarnwick::channel {
namespace {

// The reply's braces hold fn, length and id in that order. Labels become test names, so they must
// be unique and made of letters and digits.
struct ReplyCase {
  const char* label;
  uint8_t request_type;
  FrameHeader reply;
  Status expected;
};

class ReplyStatusTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyStatusTest, JudgesTheReply) {
  EXPECT_EQ(JudgeReply(GetParam().reply, GetParam().request_type), GetParam().expected);
}

// The top bit is set, so the value is negative once cast to the signed Status.
constexpr uint32_t kNegative = 0xC0000034;

// A reply with a body succeeds whatever its fn says. Without a body, a negative fn becomes the
// status itself; otherwise the request type decides: a list gives no data for 255 and an empty
// reply for 0 or 256, a message takes fn as its status, and other types give an empty reply. Id 0
// is different: an empty frame gives no data even when fn is negative, as with 0xF0800000.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyStatusTest,
    testing::Values(
        ReplyCase{"ListAnswered255", kTypeList, {255, 0, 9}, kStatusNoData},
        ReplyCase{"ListAnsweredZero", kTypeList, {0, 0, 9}, kStatusEmptyReply},
        ReplyCase{"ListAnsweredOther", kTypeList, {256, 0, 9}, kStatusEmptyReply},
        ReplyCase{
            "ListAnsweredNegative", kTypeList, {kNegative, 0, 9}, static_cast<Status>(kNegative)},
        ReplyCase{"DataEmptyNonNegative", kTypeData, {0x103, 0, 9}, kStatusEmptyReply},
        ReplyCase{"DataEmptyZero", kTypeData, {0, 0, 9}, kStatusEmptyReply},
        ReplyCase{
            "DataEmptyNegative", kTypeData, {0x80000000, 0, 9}, static_cast<Status>(0x80000000)},
        ReplyCase{"MessageEmptyTakesFn", kTypeMessage, {0x1234, 0, 9}, 0x1234},
        ReplyCase{"MessageEmptyZero", kTypeMessage, {0, 0, 9}, kStatusSuccess},
        ReplyCase{"MessageEmptyNegative",
                  kTypeMessage,
                  {kNegative, 0, 9},
                  static_cast<Status>(kNegative)},
        ReplyCase{"OtherTypeEmpty", 7, {255, 0, 9}, kStatusEmptyReply},
        ReplyCase{"OtherTypeEmptyNegative", 7, {0xFFFFFFFF, 0, 9}, -1},
        ReplyCase{"DataBodyWithNegativeFn", kTypeData, {kNegative, 131072, 9}, kStatusSuccess},
        ReplyCase{"ListBodyWith255", kTypeList, {255, 1, 9}, kStatusSuccess},
        ReplyCase{"MessageBody", kTypeMessage, {0x42, 12, 9}, kStatusSuccess},
        ReplyCase{"UnsolicitedEmpty", kTypeMessage, {0x00800000, 0, 0}, kStatusNoData},
        ReplyCase{"UnsolicitedEmptyNegativeFn", kTypeMessage, {0xF0800000, 0, 0}, kStatusNoData},
        ReplyCase{"UnsolicitedBody", kTypeMessage, {0x20800000, 40, 0}, kStatusSuccess}),
    [](const auto& info) { return std::string(info.param.label); });

struct HeaderCase {
  const char* label;
  FrameHeader header;
  bool id_in_flight;
  HeaderKind expected;
};

class HeaderKindTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderKindTest, JudgesIdAndMf) {
  EXPECT_EQ(JudgeHeader(GetParam().header, GetParam().id_in_flight), GetParam().expected);
}

// For a nonzero id only the lookup counts, so mf 0x80 does not rescue an unknown id 5. For id 0
// the lookup is ignored and mf decides: 0x80 is unsolicited, 0x03 a protocol error.
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderKindTest,
    testing::Values(
        HeaderCase{"InFlight", {0x00030000, 131072, 5}, true, HeaderKind::kReply},
        HeaderCase{"UnknownId", {0x00030000, 131072, 5}, false, HeaderKind::kProtocolError},
        HeaderCase{"UnknownIdWithMessageMf", {0x00800000, 0, 5}, false, HeaderKind::kProtocolError},
        HeaderCase{"Unsolicited", {0x20800000, 10, 0}, false, HeaderKind::kUnsolicited},
        HeaderCase{"UnsolicitedIgnoresLookup", {0x20800000, 0, 0}, true, HeaderKind::kUnsolicited},
        HeaderCase{"IdZeroOtherMf", {0x00030000, 0, 0}, true, HeaderKind::kProtocolError}),
    [](const auto& info) { return std::string(info.param.label); });

// A server that answers the upgrade as HTTP: its status line is read as a
// header whose id names no request.
TEST(HeaderKindTest, HttpStatusLineIsAProtocolError) {
  // The first four characters "HTTP" form the function word, whose third byte, the second T, is
  // the mf. Characters 8 to 15, " 101 Swi", form the id.
  const char line[] = "HTTP/1.1 101 Switching Protocols\r\n";
  const FrameHeader header = DecodeFrameHeader(reinterpret_cast<const uint8_t*>(line));
  EXPECT_EQ(SplitFunctionWord(header.fn).mf, 'T');
  EXPECT_NE(header.id, 0u);
  EXPECT_EQ(JudgeHeader(header, false), HeaderKind::kProtocolError);
}

}  // namespace
}  // namespace tarnwick::channel

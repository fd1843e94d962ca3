#include "channel/request_payload.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tarnwick::channel {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSentinel = 0xEE;
// The eight bytes all differ, so a swapped or dropped byte shows. kParameterBytes is the same
// value with its lowest byte first, the order in which the writers must store it.
constexpr uint64_t kParameter = 0x1122334455667788;
const Bytes kParameterBytes = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A parameter block of `length` bytes whose first byte is its length.
Bytes Block(uint8_t length) {
  Bytes block(length);
  // The bytes count up, so a shifted or cut copy differs from the block. For length 48 they end at
  // 0xA0 + 47 = 0xCF.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xA0 + i);
  // The length replaces the first byte of the pattern. Block(0) has no first byte to write, hence
  // the check.
  if (!block.empty()) block[0] = length;
  return block;
}

// A buffer of sentinels with room to spare, so that writes past the payload show.
Bytes Buffer(size_t size) { return Bytes(size + 16, kSentinel); }

// The length is checked first because the range below is built from it: a wrong length could reach
// past the end of the buffer. ASSERT leaves only this helper, and the calling test goes on after
// it.
void ExpectPayload(const Bytes& buffer, uint32_t length, const Bytes& expected) {
  ASSERT_EQ(length, expected.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), expected);
  for (size_t i = length; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], kSentinel) << "written past the payload at " << i;
  }
}

TEST(DataPayloadTest, ParameterThenParameterBlock) {
  // The eight bytes of the parameter and the 48 of the block make the 56 expected below.
  const Bytes block = Block(48);
  Bytes buffer = Buffer(256);
  uint32_t length = 0;
  ASSERT_EQ(WriteDataPayload(kParameter, block.data(), buffer.data(), 256, &length),
            kStatusSuccess);
  EXPECT_EQ(DataPayloadLength(block.data()), 56u);
  ExpectPayload(buffer, length, Concat({kParameterBytes, block}));
}

struct BlockCase {
  uint8_t length_byte;
  bool accepted;
};

class DataParameterBlockTest : public testing::TestWithParam<BlockCase> {};

TEST_P(DataParameterBlockTest, LengthMustBeAMultipleOfFourUpTo252) {
  // The block has 256 bytes whatever its first byte claims, so reading the largest claimed length,
  // 255, stays inside it.
  Bytes block(256, 0x5A);
  block[0] = GetParam().length_byte;
  Bytes buffer = Buffer(300);
  const Bytes before = buffer;
  // No accepted case can give 12345, as the longest payload is 8 + 252 = 260 bytes. Finding it
  // again after a refusal proves that the length was not written.
  uint32_t length = 12345;
  const Status status = WriteDataPayload(kParameter, block.data(), buffer.data(), 300, &length);
  // The separate check and the writer must agree on each length byte, so that a caller who checks
  // first gets no other answer from the write.
  EXPECT_EQ(CheckDataParameterBlock(block.data()), status);
  if (GetParam().accepted) {
    ASSERT_EQ(status, kStatusSuccess);
    EXPECT_EQ(length, 8u + GetParam().length_byte);
    // The first byte behind the payload. For length byte 252 that is index 260, still inside the
    // 316 bytes of the buffer.
    EXPECT_EQ(buffer[8 + GetParam().length_byte], kSentinel);
  } else {
    EXPECT_EQ(status, kStatusInvalidParameter);
    EXPECT_EQ(length, 12345u);
    EXPECT_EQ(buffer, before);
  }
}

INSTANTIATE_TEST_SUITE_P(LengthBytes, DataParameterBlockTest,
                         testing::Values(BlockCase{0, true}, BlockCase{4, true},
                                         BlockCase{44, true}, BlockCase{252, true},
                                         BlockCase{1, false}, BlockCase{45, false},
                                         BlockCase{250, false}, BlockCase{253, false},
                                         BlockCase{254, false}, BlockCase{255, false}),
                         [](const auto& info) {
                           const std::string length = std::to_string(info.param.length_byte);
                           return "L" + length;
                         });

TEST(DataPayloadTest, RefusesAMissingBlockAndASmallBuffer) {
  Bytes buffer = Buffer(64);
  const Bytes before = buffer;
  uint32_t length = 0;
  EXPECT_EQ(WriteDataPayload(kParameter, nullptr, buffer.data(), 64, &length),
            kStatusInvalidParameter);
  const Bytes block = Block(48);
  // 55 is one byte short of 8 + 48. The same call with 56 succeeds below, which pins the limit
  // from both sides.
  EXPECT_EQ(WriteDataPayload(kParameter, block.data(), buffer.data(), 55, &length),
            kHresultInsufficientBuffer);
  // Compared before the successful write, so it covers both refusals above: neither may leave a
  // partial payload behind.
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(WriteDataPayload(kParameter, block.data(), buffer.data(), 56, &length), kStatusSuccess);
  EXPECT_EQ(length, 56u);
}

struct GeneralCase {
  const char* label;
  bool with_block;
  std::string text;
};

class GeneralPayloadTest : public testing::TestWithParam<GeneralCase> {};

TEST_P(GeneralPayloadTest, ParameterBlockAndTextFollowTheParameter) {
  const GeneralCase& c = GetParam();
  // The first byte gives the block's own length, 12, which is how the writer learns its size from
  // a bare pointer.
  const Bytes block = {12, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0x7F};
  const uint8_t* block_ptr = c.with_block ? block.data() : nullptr;
  Bytes expected = kParameterBytes;
  if (c.with_block) expected.insert(expected.end(), block.begin(), block.end());
  expected.insert(expected.end(), c.text.begin(), c.text.end());

  EXPECT_EQ(GeneralPayloadLength(block_ptr, c.text.size()), expected.size());
  // The writer is told exactly the expected size, while the buffer has 16 bytes more that must
  // stay sentinels.
  Bytes buffer = Buffer(expected.size());
  uint32_t length = 0;
  ASSERT_EQ(
      WriteGeneralPayload(kParameter, block_ptr, c.text, buffer.data(), expected.size(), &length),
      kStatusSuccess);
  ExpectPayload(buffer, length, expected);
  // One byte less must be refused, also for the bare parameter, where the capacity is then 7.
  EXPECT_EQ(WriteGeneralPayload(kParameter, block_ptr, c.text, buffer.data(), expected.size() - 1,
                                &length),
            kHresultInsufficientBuffer);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GeneralPayloadTest,
                         testing::Values(GeneralCase{"Bare", false, ""},
                                         GeneralCase{"BlockOnly", true, ""},
                                         GeneralCase{"TextOnly", false, "games"},
                                         GeneralCase{"BlockAndText", true, "x y"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(GeneralPayloadTest, ExactBytesWithBlockAndText) {
  const uint8_t block[4] = {4, 9, 8, 7};
  Bytes buffer = Buffer(15);
  uint32_t length = 0;
  // The parameter's low half 0x64 comes first and its high half 1 after it. The payload takes 8 +
  // 4 + 2 = 14 of the 15 bytes offered, so the length reported is what was written and not the
  // capacity.
  ASSERT_EQ(WriteGeneralPayload(0x0000000100000064, block, "ab", buffer.data(), 15, &length),
            kStatusSuccess);
  ExpectPayload(buffer, length, {0x64, 0, 0, 0, 1, 0, 0, 0, 4, 9, 8, 7, 'a', 'b'});
}

struct NamedCase {
  const char* label;
  std::string name;
  Bytes data;
  size_t data_offset;  // P
  Bytes expected;
};

class NamedPayloadTest : public testing::TestWithParam<NamedCase> {};

// P counts from the end of the leading zero word. It covers the length byte, the name and at least
// one zero, rounded up to a multiple of eight: six characters give 1 + 6 + 1 = 8, seven give 9 and
// so 16.
TEST_P(NamedPayloadTest, ZeroWordNamePaddingDataAndTwoZeros) {
  const NamedCase& c = GetParam();
  EXPECT_EQ(NamedDataOffset(c.name.size()), c.data_offset);
  // The 10 are the eight bytes of the zero word in front and the two zeros behind the data. An
  // empty name with two bytes of data gives 2 + 8 + 10 = 20.
  EXPECT_EQ(NamedPayloadLength(c.name.size(), c.data.size()), c.data.size() + c.data_offset + 10);
  Bytes buffer = Buffer(c.expected.size());
  uint32_t length = 0;
  ASSERT_EQ(WriteNamedPayload(c.name, c.data.data(), c.data.size(), buffer.data(),
                              c.expected.size(), &length),
            kStatusSuccess);
  ExpectPayload(buffer, length, c.expected);
}

const Bytes kZeroWord(8, 0);

INSTANTIATE_TEST_SUITE_P(
    Names, NamedPayloadTest,
    testing::Values(
        // Empty name: P = 8, length = m + 18.
        NamedCase{"EmptyName",
                  "",
                  {'h', 'i'},
                  8,
                  Concat({kZeroWord, {0, 0, 0, 0, 0, 0, 0, 0}, {'h', 'i'}, {0, 0}})},
        NamedCase{"EmptyNameNoData", "", {}, 8, Concat({kZeroWord, Bytes(8, 0), {0, 0}})},
        // Six bytes: length byte, name and one zero fill P = 8.
        NamedCase{"SixBytes",
                  "abcdef",
                  {1, 2, 3},
                  8,
                  Concat({kZeroWord, {6, 'a', 'b', 'c', 'd', 'e', 'f', 0}, {1, 2, 3}, {0, 0}})},
        // Seven bytes: no room for the zero, P = 16.
        NamedCase{
            "SevenBytes",
            "abcdefg",
            {9},
            16,
            Concat({kZeroWord, {7, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, Bytes(8, 0), {9}, {0, 0}})}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NamedPayloadTest, LongestNameIsAccepted) {
  const std::string name(kMaxNameLength, 'n');
  const Bytes data = {0xD1, 0xD2};
  const size_t total = NamedPayloadLength(name.size(), data.size());
  ASSERT_EQ(NamedDataOffset(name.size()), 256u);
  ASSERT_EQ(total, 2u + 256 + 10);
  Bytes buffer = Buffer(total);
  uint32_t length = 0;
  ASSERT_EQ(WriteNamedPayload(name, data.data(), data.size(), buffer.data(), total, &length),
            kStatusSuccess);
  // The length byte, 250 characters and five zeros fill P = 256, so the data starts on a multiple
  // of eight.
  Bytes expected =
      Concat({kZeroWord, {250}, Bytes(name.begin(), name.end()), Bytes(5, 0), data, {0, 0}});
  ExpectPayload(buffer, length, expected);
}

TEST(NamedPayloadTest, RefusesALongerNameAndASmallBuffer) {
  const std::string name(kMaxNameLength + 1, 'n');
  Bytes buffer = Buffer(300);
  const Bytes before = buffer;
  uint32_t length = 0;
  // The capacity of 300 would hold this name, which needs 256 + 10 bytes, so the refusal comes
  // from the name's length and not from the space.
  EXPECT_EQ(WriteNamedPayload(name, nullptr, 0, buffer.data(), 300, &length),
            kStatusInvalidParameter);
  // "abc" without data needs 8 + 10 = 18 bytes, one more than offered.
  EXPECT_EQ(WriteNamedPayload("abc", nullptr, 0, buffer.data(), 17, &length),
            kHresultInsufficientBuffer);
  EXPECT_EQ(buffer, before);
}

}  // namespace
}  // namespace tarnwick::channel

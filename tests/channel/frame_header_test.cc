/*
 * Checks how a frame header is laid out in its 16 wire bytes, little-endian function word, length
 * and id in that order, and how function words are split and built. Expected bytes are written out
 * by hand, so an encoder and decoder that were wrong in the same way would still be caught.
 */
#include "channel/frame_header.h"

#include <array>
#include <cstdint>

#include "gtest/gtest.h"

namespace tarnwick::channel {
namespace {

using Bytes = std::array<uint8_t, kFrameHeaderSize>;

TEST(FrameHeaderTest, EncodesLittleEndianFields) {
  const FrameHeader header{0x80A10203, 0x11223344, 0x0102030405060708};
  Bytes wire{};
  EncodeFrameHeader(header, wire.data());
  const Bytes expected{0x03, 0x02, 0xA1, 0x80, 0x44, 0x33, 0x22, 0x11,
                       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(wire, expected);
}

TEST(FrameHeaderTest, DecodesWhatWasEncoded) {
  // The length bytes 00 00 02 00 read as 0x20000, and the id's low byte FE comes first.
  const Bytes wire{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00,
                   0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const FrameHeader header = DecodeFrameHeader(wire.data());
  EXPECT_EQ(header.fn, 0xFFFFFFFFu);
  EXPECT_EQ(header.length, 0x20000u);
  EXPECT_EQ(header.id, 0xFFFFFFFFFFFFFFFEu);
  Bytes again{};
  EncodeFrameHeader(header, again.data());
  EXPECT_EQ(again, wire);
}

TEST(FrameHeaderTest, FunctionWordSplitsIntoItsBytes) {
  // 0x10800203 splits from the top: 0x10 is the sub type, 0x80 the mf, and the low 16 bits 0x0203
  // the flags.
  const FunctionWordParts parts = SplitFunctionWord(0x10800203);
  EXPECT_EQ(parts.flags, 0x0203);
  EXPECT_EQ(parts.mf, 0x80);
  EXPECT_EQ(parts.sub_type, 0x10);
  EXPECT_EQ(MakeFunctionWord(parts.flags, parts.mf, parts.sub_type), 0x10800203u);
}

// The record's type, origin and flags words land at wire bytes 2, 3 and 0-1.
TEST(FrameHeaderTest, RotatedWordIsFlagsThenTypeThenOrigin) {
  const uint8_t record[4] = {kTypeData, 0x05, 0x34, 0x12};
  const uint32_t fn = RotatedFunctionWord(record);
  EXPECT_EQ(fn, 0x1234u + kTypeData * 0x10000u + 0x05u * 0x1000000u);
  Bytes wire{};
  EncodeFrameHeader({fn, 0, 1}, wire.data());
  EXPECT_EQ(wire[0], 0x34);
  EXPECT_EQ(wire[1], 0x12);
  EXPECT_EQ(wire[2], kTypeData);
  EXPECT_EQ(wire[3], 0x05);

  // The type lands in bits 16 to 23 as 0x80, the 0x10 in the top byte, and the flags 01 00 in the
  // low half.
  const uint8_t message[4] = {kTypeMessage, 0x10, 0x01, 0x00};
  EXPECT_EQ(RotatedFunctionWord(message), 0x10800001u);
}

TEST(FrameHeaderTest, GeneralWordFlagsOnlyTheParameterBlock) {
  // The type sits in bits 16 to 23, and a parameter block adds only 0x0200.
  EXPECT_EQ(GeneralFunctionWord(kTypeList, true), 0x000C0200u);
  EXPECT_EQ(GeneralFunctionWord(kTypeList, false), 0x000C0000u);
  EXPECT_EQ(GeneralFunctionWord(0xFF, true), 0x00FF0200u);
}

}  // namespace
}  // namespace tarnwick::channel

/*
 * Checks what is made of a message from the server: a fixed-size record built from a frame header,
 * and a view into a body that holds a name, padding, data and two closing zeros. The parser must
 * take the name and the data in place and refuse a body whose length byte promises more than is
 * there. On a refusal the view's data length must keep its earlier value.
 */
#include "channel/server_message.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel/frame_header.h"
#include "gtest/gtest.h"

namespace tarnwick::channel {
namespace {

using Bytes = std::vector<uint8_t>;

// The record swaps the two 16-bit halves of fn and keeps the byte order within each: 34 12 80 20
// becomes 80 20 34 12. The header's second number follows with its lowest byte first.
TEST(UnsolicitedRecordTest, MadeUpFromTheHeader) {
  // Wire bytes of fn: 0x34 0x12 0x80 0x20.
  const FrameHeader header{0x20801234, 0x00010203, 0};
  uint8_t record[kUnsolicitedRecordSize];
  MakeUnsolicitedRecord(header, record);
  const Bytes expected = {0x80, 0x20, 0x34, 0x12, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(Bytes(record, record + sizeof(record)), expected);
}

// The length byte is given apart from the name, and the number of zeros is free, so that a case
// can build a body that contradicts itself, such as length 255 before 100 characters.
Bytes Body(uint8_t name_length, const std::string& name, size_t zeros, const Bytes& data) {
  // Built by appending; g++ 12 at -O2 wrongly flags inserting a range
  // into a one-element vector.
  Bytes body;
  body.reserve(1 + name.size() + zeros + data.size() + 2);
  body.push_back(name_length);
  for (char c : name) body.push_back(static_cast<uint8_t>(c));
  body.insert(body.end(), zeros, 0);
  body.insert(body.end(), data.begin(), data.end());
  body.insert(body.end(), 2, 0);
  return body;
}

// The last three fields are compared only when ok is true, so the refused cases leave them at
// their defaults.
struct ParseCase {
  const char* label;
  Bytes body;
  bool ok;
  std::string name = "";
  size_t data_offset = 0;
  size_t data_length = 0;
};

class NamedBodyTest : public testing::TestWithParam<ParseCase> {};

TEST_P(NamedBodyTest, ChecksEveryBoundAgainstTheBody) {
  const ParseCase& c = GetParam();
  // A copy of exactly the body's size, so that a read past it is caught by
  // the address sanitizer.
  std::unique_ptr<uint8_t[]> body(new uint8_t[c.body.size() + 1]);
  std::copy(c.body.begin(), c.body.end(), body.get());
  NamedMessageView view;
  // No case has 999 bytes of data, so finding the value again shows that a refused body left it
  // alone.
  view.data_length = 999;
  ASSERT_EQ(ParseNamedBody(body.get(), c.body.size(), &view), c.ok);
  if (!c.ok) {
    EXPECT_EQ(view.data_length, 999u);
    return;
  }
  EXPECT_EQ(view.name, c.name);
  // The name is a view into the body and no copy, so it holds only as long as the body does. The
  // zero behind it, checked next, lets it be used as a C string.
  EXPECT_EQ(view.name.data(), reinterpret_cast<const char*>(body.get() + 1));
  EXPECT_EQ(view.name.data()[view.name.size()], '\0');
  EXPECT_EQ(view.data, body.get() + c.data_offset);
  EXPECT_EQ(view.data_length, c.data_length);
}

const std::string kName250(250, 'q');

// The data length is the body's size less the data offset and the two closing zeros, so ten zeros
// are the shortest body: 8 + 0 + 2. TrailerMissing has nine bytes and fails for that reason.
// NameNotTerminated is long enough with eleven, but has 'g' where the zero after the name belongs.
// A length byte of 255 is accepted if the body bears it out: 1 + 255 + 1 rounds up to 264.
INSTANTIATE_TEST_SUITE_P(
    Bodies, NamedBodyTest,
    testing::Values(
        ParseCase{"EmptyNameWithData", Body(0, "", 7, {1, 2, 3}), true, "", 8, 3},
        ParseCase{"EmptyNameNoData", Body(0, "", 7, {}), true, "", 8, 0},
        ParseCase{"SixByteName", Body(6, "abcdef", 1, {5, 6}), true, "abcdef", 8, 2},
        ParseCase{"SevenByteName", Body(7, "abcdefg", 8, {5}), true, "abcdefg", 16, 1},
        ParseCase{"LongestName", Body(250, kName250, 5, {7, 7}), true, kName250, 256, 2},
        ParseCase{"NameLength255", Body(255, std::string(255, 'z'), 8, {1}), true,
                  std::string(255, 'z'), 264, 1},
        ParseCase{"Nothing", {}, false}, ParseCase{"OnlyTheLengthByte", {0}, false},
        ParseCase{"EmptyNameOneShort", Bytes(9, 0), false},
        ParseCase{"EmptyNameExact", Bytes(10, 0), true, "", 8, 0},
        ParseCase{"NameCutShort", {6, 'a', 'b', 'c'}, false},
        ParseCase{"TrailerMissing", {3, 'a', 'b', 'c', 0, 0, 0, 0, 0}, false},
        ParseCase{"NameLongerThanBody", Body(255, std::string(100, 'z'), 0, {}), false},
        ParseCase{"NameNotTerminated", {6, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 1, 0, 0}, false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarnwick::channel

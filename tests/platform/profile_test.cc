// One table of INI cases for both readers. The expected values are what
// GetPrivateProfileIntA and GetPrivateProfileStringA return under Wine; the
// Linux reader must give the same.
#include "platform/profile.h"

#include <gtest/gtest.h>

#include "platform/thread.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::platform {
namespace {

// Differs from an empty string, which still creates a file, though one with no lines.
constexpr const char* kNoFile = nullptr;

// One file and one lookup, with the results of both readers. The last three members have defaults,
// so a row that changes one must also spell out those before it: NegativeDefault repeats 64 and
// "dflt" to reach its -5.
struct ProfileCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* content;  // kNoFile: the file does not exist
  // Matched as a whole name without regard to case: LOCAL finds [local], but [localx] does not
  // answer to local. Blanks just inside the brackets are dropped, and the name runs to the last
  // bracket, so "[a]b]" is section "a]b". Where a section appears twice, only the first is
  // searched.
  const char* section;
  // Blanks around the name are dropped but those inside it count, as in "cache size". The first of
  // two equal keys wins, and a line without an equals sign defines no key.
  const char* key;
  // Unsigned, so negative values wrap: -1 reads as 0xFFFFFFFF. Large ones wrap too: 4294967298 is
  // 2 above 2^32 and reads as 2. A missing key or an empty value gives the default, while text
  // without leading digits, such as abc, gives 0. Lower-case 0x, 0b and 0o select a base, but 0X1F
  // stops at the X and gives 0.
  uint32_t expected_int;        // read with int_default
  // One matching pair of quotes around a value is removed, keeping the blanks inside; unmatched or
  // mixed quotes stay. A key with an empty value gives an empty string, not the default.
  const char* expected_string;  // read with string_default into `capacity`
  // Includes the terminating null, so 8 leaves room for abcdefg and 1 for nothing. Quoted values
  // have an edge of their own: "abcdef" in quotes comes back whole at 8, as abcde at 7 and as abc
  // at 4.
  size_t capacity = 64;
  // Treated much like a value from the file: quotes come off and it is cut to capacity, so 4 gives
  // dfl. Trailing blanks go too, but a default of blanks alone comes back as one blank.
  const char* string_default = "dflt";
  // Signed, while the result is not: -5 comes back as 0xFFFFFFFB.
  int32_t int_default = 77;
};

// Lets GoogleTest print a case by its name rather than as raw bytes. It must be in the namespace
// of ProfileCase to be found.
std::ostream& operator<<(std::ostream& os, const ProfileCase& c) { return os << c.name; }

// Each row goes through both readers, so a row about strings also fixes the integer result, and
// the other way round.
const ProfileCase kCases[] = {
    {"Plain", "[local]\nnetbar=42\n", "local", "netbar", 42, "42"},
    {"BlanksAroundNameAndValue", "[local]\n  netbar  =   42   \n", "local", "netbar", 42, "42"},
    {"TabsAroundNameAndValue", "[local]\n\tnetbar\t=\t42\t\n", "local", "netbar", 42, "42"},
    {"BlanksBeforeSection", "   [local]\nnetbar=42\n", "local", "netbar", 42, "42"},
    {"CrLfLineEnds", "[local]\r\nnetbar=42\r\nname=abc\r\n", "local", "netbar", 42, "42"},
    {"CrLfLastKey", "[local]\r\nnetbar=42\r\nname=abc\r\n", "local", "name", 0, "abc"},
    {"NoFinalLineEnd", "[local]\nnetbar=42", "local", "netbar", 42, "42"},
    {"BareCrLineEnds", "[local]\rnetbar=42\rname=x\r", "local", "netbar", 42, "42"},
    {"EmptyFile", "", "local", "netbar", 77, "dflt"},
    {"Utf8ByteOrderMark", "\xEF\xBB\xBF[local]\nnetbar=42\n", "local", "netbar", 42, "42"},

    // Names.
    {"SectionAndKeyIgnoreCase", "[LoCaL]\nNetBar=3\n", "local", "netbar", 3, "3"},
    {"LookupIgnoresCase", "[local]\nnetbar=3\n", "LOCAL", "NETBAR", 3, "3"},
    {"BlankInsideKeyName", "[c]\ncache size=5\n", "c", "cache size", 5, "5"},
    {"BlanksInsideBrackets", "[ local ]\nnetbar=3\n", "local", "netbar", 3, "3"},
    {"BracketInSectionName", "[a]b]\nnetbar=3\n", "a]b", "netbar", 3, "3"},
    {"BracketInSectionNameShort", "[a]b]\nnetbar=3\n", "a", "netbar", 77, "dflt"},
    {"UnclosedSection", "[local\nnetbar=2\n", "local", "netbar", 77, "dflt"},
    {"UnclosedSectionKeepsPrevious", "[local]\n[other\nnetbar=2\n", "local", "netbar", 2, "2"},
    {"SectionPrefixOnly", "[localx]\nnetbar=3\n", "local", "netbar", 77, "dflt"},
    {"KeyPrefixOnly", "[local]\nnetbarx=3\n", "local", "netbar", 77, "dflt"},
    {"KeysBeforeAnySection", "netbar=3\n[local]\n", "local", "netbar", 77, "dflt"},
    {"TextAfterBracket", "[local] ; the gate\nnetbar=4\n", "local", "netbar", 4, "4"},
    {"MissingSection", "[other]\nnetbar=3\n", "local", "netbar", 77, "dflt"},
    {"MissingKey", "[local]\nother=3\n", "local", "netbar", 77, "dflt"},
    {"KeyInOtherSection", "[local]\n[PluginChannel]\nnetbar=3\n", "local", "netbar", 77, "dflt"},
    {"MissingFile", kNoFile, "local", "netbar", 77, "dflt"},
    {"NegativeDefault", "[local]\n", "local", "netbar", 0xFFFFFFFBu, "dflt", 64, "dflt", -5},
    {"DefaultTrailingBlanks", "[local]\n", "local", "name", 77, "dflt", 64, "dflt   "},
    {"DefaultAllBlanks", "[local]\n", "local", "name", 77, " ", 64, "   "},
    {"EmptyDefault", "[local]\n", "local", "name", 77, "", 64, ""},
    {"DefaultTrailingBlanksNoFile", kNoFile, "local", "name", 77, "dflt", 64, "dflt   "},
    {"CommentLine", "[local]\n;netbar=5\n", "local", "netbar", 77, "dflt"},
    {"CommentedThenReal", "[local]\n;netbar=5\nnetbar=6\n", "local", "netbar", 6, "6"},
    {"DuplicateKeyFirstWins", "[local]\nnetbar=1\nnetbar=2\n", "local", "netbar", 1, "1"},
    {"DuplicateSectionFirstOnly", "[a]\nx=1\n[b]\ny=9\n[a]\ny=2\n", "a", "y", 77, "dflt"},
    {"DuplicateSectionFirstKey", "[a]\nx=1\n[a]\nx=2\n", "a", "x", 1, "1"},
    {"KeyWithoutEquals", "[local]\nnetbar\n", "local", "netbar", 77, "dflt"},

    // Integers.
    {"Minus", "[s]\nv=-1\n", "s", "v", 0xFFFFFFFFu, "-1"},
    {"Plus", "[s]\nv=+5\n", "s", "v", 5, "+5"},
    {"SignThenBlank", "[s]\nv=- 5\n", "s", "v", 0, "- 5"},
    {"Hex", "[s]\nv=0x1F\n", "s", "v", 31, "0x1F"},
    {"HexLowerDigits", "[s]\nv=0xff\n", "s", "v", 255, "0xff"},
    {"HexUpperPrefix", "[s]\nv=0X1F\n", "s", "v", 0, "0X1F"},
    {"NegativeHex", "[s]\nv=-0x10\n", "s", "v", 0xFFFFFFF0u, "-0x10"},
    {"HexPrefixAlone", "[s]\nv=0x\n", "s", "v", 0, "0x"},
    {"LeadingZeroIsDecimal", "[s]\nv=010\n", "s", "v", 10, "010"},
    {"BinaryPrefix", "[s]\nv=0b101\n", "s", "v", 5, "0b101"},
    {"OctalPrefix", "[s]\nv=0o17\n", "s", "v", 15, "0o17"},
    {"StopsAtLetter", "[s]\nv=65abc\n", "s", "v", 65, "65abc"},
    {"StopsAtBlank", "[s]\nv=12 34\n", "s", "v", 12, "12 34"},
    {"InlineComment", "[s]\nv=5 ;five\n", "s", "v", 5, "5 ;five"},
    {"NoDigits", "[s]\nv=abc\n", "s", "v", 0, "abc"},
    {"EmptyValue", "[s]\nv=\n", "s", "v", 77, ""},
    {"BlankValue", "[s]\nv=   \n", "s", "v", 77, ""},
    {"Largest", "[s]\nv=4294967295\n", "s", "v", 0xFFFFFFFFu, "4294967295"},
    {"OverflowWraps", "[s]\nv=4294967298\n", "s", "v", 2, "4294967298"},
    // The integer reader reads the value into 30 characters first.
    {"LongValueCutForInteger", "[s]\nv=00000000000000000000000000012345\n", "s", "v", 12,
     "00000000000000000000000000012345"},

    // Strings.
    {"InnerBlanksKept", "[s]\nv=a  b\n", "s", "v", 0, "a  b"},
    {"EqualsInValue", "[s]\nv=a=b\n", "s", "v", 0, "a=b"},
    {"DoubleQuotesStripped", "[s]\nv=\"hello world\"\n", "s", "v", 0, "hello world"},
    {"SingleQuotesStripped", "[s]\nv='abc'\n", "s", "v", 0, "abc"},
    {"QuotedNumber", "[s]\nv=\"12\"\n", "s", "v", 12, "12"},
    {"QuotedBlanksKept", "[s]\nv=\" 12 \"\n", "s", "v", 12, " 12 "},
    {"EmptyQuotes", "[s]\nv=\"\"\n", "s", "v", 77, ""},
    {"OpeningQuoteOnly", "[s]\nv=\"abc\n", "s", "v", 0, "\"abc"},
    {"MixedQuotes", "[s]\nv=\"abc'\n", "s", "v", 0, "\"abc'"},
    {"LoneQuote", "[s]\nv=\"\n", "s", "v", 0, "\""},
    {"CutToCapacity", "[s]\nv=abcdefghijklmnopqrstuvwxyz\n", "s", "v", 0, "abcdefg", 8},
    {"FitsCapacity", "[s]\nv=abcdefg\n", "s", "v", 0, "abcdefg", 8},
    {"CapacityOne", "[s]\nv=abc\n", "s", "v", 0, "", 1},
    {"QuotedCutShort", "[s]\nv=\"abcdef\"\n", "s", "v", 0, "abc", 4},
    {"QuotedCutAtQuote", "[s]\nv=\"abcdef\"\n", "s", "v", 0, "abcde", 7},
    {"QuotedJustFits", "[s]\nv=\"abcdef\"\n", "s", "v", 0, "abcdef", 8},
    {"DefaultCutToCapacity", "[s]\n", "s", "v", 77, "dfl", 4},
    {"QuotedDefault", "[s]\n", "s", "v", 77, "q", 64, "\"q\""},
    {"QuotedDefaultNoFile", kNoFile, "s", "v", 77, "q", 64, "\"q\""},
};

// Gives each case a directory of its own, so cases can run in parallel and none sees another's
// file.
class ProfileTest : public testing::TestWithParam<ProfileCase> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at once, and the counter separates the cases
    // within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("tw_profile_" + std::to_string(tarnwick::platform::CurrentProcessId()) +
            "_" + std::to_string(counter++));
    // An earlier process may have had the same id and left files behind, which would break the
    // cases that need the file to be missing.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Only the path is set here; the test decides whether the file exists.
    path_ = (dir_ / "Tarnwick.ini").string();
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code, a failed removal is ignored instead of throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_P(ProfileTest, ReadsAsWindowsDoes) {
  const ProfileCase& c = GetParam();
  if (c.content != kNoFile) {
    // Binary mode keeps the line ends exactly as the row gives them; text mode on Windows would
    // turn each \n into \r\n. The stream closes at the end of this block, so the content is on
    // disk before the readers open the file.
    std::ofstream out(path_, std::ios::binary);
    out << c.content;
  }
  // The path includes the directory, which matters because Windows looks for a bare INI file name
  // in its own directory.
  EXPECT_EQ(ReadProfileInt(c.section, c.key, c.int_default, path_.c_str()), c.expected_int);
  EXPECT_EQ(ReadProfileString(c.section, c.key, c.string_default, c.capacity, path_.c_str()),
            c.expected_string);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProfileCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tarnwick::platform

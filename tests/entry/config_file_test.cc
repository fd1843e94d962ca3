// Tarnwick.ini read for real through the system's profile reader, in a
// directory that stands for the host's: the keys, what TarnwickInit derives
// from them, and what an absent file or key gives.
#include "entry/config_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "entry/cache_size.h"
#include "entry/read_ahead_settings.h"
#include "entry/scratch_dir.h"
#include "entry/server_address.h"
#include "entry/start_gate.h"
#include "entry/thread_count.h"

namespace tarnwick::entry {
namespace {

// A null pointer stands for no file, which differs from an empty string: that writes a file
// without content.
constexpr const char* kNoFile = nullptr;

// Stands in for the PC's memory size, so the default cache size does not depend on the machine
// that runs the test.
std::optional<uint64_t> EightGiB() { return uint64_t{8} << 30; }

// One file and all that is derived from it. The fields after the content follow the order of the
// checks in the test, and the read-ahead numbers are multiple, minSegment and maxSegment.
struct ConfigCase {
  const char* name;
  const char* content;  // kNoFile: there is no Tarnwick.ini
  Status gate;
  const char* server_text;
  ServerAddressFault server_fault;
  uint32_t threads;
  uint32_t cache_gib;  // on a PC with 8 GiB
  ReadAheadSettings read_ahead;
};

// Lets a failure name its case instead of printing the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ConfigCase& c) { return os << c.name; }

constexpr ServerAddressFault kOk = ServerAddressFault::kNone;
constexpr ServerAddressFault kMalformed = ServerAddressFault::kMalformed;
constexpr ServerAddressFault kNotNumeric = ServerAddressFault::kNotNumeric;

// Absent and unusable values differ: without CacheSize the cache gets 2, but 65 or -1 give 40,
// while 64 is still taken as it is. ThreadNum gives 10 both when absent and when out of range, as
// with 501. Numbers are read up to the first character that does not fit, so "16GiB" is 16, and
// 0x20 is 32. Any netbar number but zero opens the gate, even -1, while "yes" counts as zero. For
// pfa2 the two segment numbers are multiplied by eight and truncated: 0.1 gives 0 and 0.2 gives 1.
const ConfigCase kConfigCases[] = {
    {"Complete",
     "[local]\r\nnetbar=1\r\n[PluginChannel]\r\nSrvAddr=10.1.2.3:8000\r\nThreadNum=20\r\n"
     "CacheSize=8\r\npfa2=2,1,4\r\n",
     kStatusSuccess,
     "10.1.2.3:8000",
     kOk,
     20,
     8,
     {2, 8, 32}},
    {"NoFile", kNoFile, kStatusPluginDeclined, "", kMalformed, 10, 2, {0, 0, 0}},
    {"EmptyFile", "", kStatusPluginDeclined, "", kMalformed, 10, 2, {0, 0, 0}},
    {"OnlyNetbar", "[local]\nnetbar=3\n", kStatusSuccess, "", kMalformed, 10, 2, {0, 0, 0}},
    {"NetbarZero", "[local]\nnetbar=0\n", kStatusPluginDeclined, "", kMalformed, 10, 2, {0, 0, 0}},
    {"NetbarInTheWrongSection",
     "[PluginChannel]\nnetbar=1\n",
     kStatusPluginDeclined,
     "",
     kMalformed,
     10,
     2,
     {0, 0, 0}},
    {"NetbarNotANumber",
     "[local]\nnetbar=yes\n",
     kStatusPluginDeclined,
     "",
     kMalformed,
     10,
     2,
     {0, 0, 0}},
    {"NetbarMinusOne", "[local]\nnetbar=-1\n", kStatusSuccess, "", kMalformed, 10, 2, {0, 0, 0}},
    {"NamesIgnoreCase",
     "[LOCAL]\nNETBAR=1\n[pluginchannel]\nsrvaddr=10.1.2.3::8000\nthreadnum=500\ncachesize=64\n"
     "PFA2=0.5,0.1,0.2\n",
     kStatusSuccess,
     "10.1.2.3::8000",
     kOk,
     500,
     64,
     {0, 0, 1}},
    {"BlanksAroundValues",
     "[local]\nnetbar = 1 \n[PluginChannel]\nSrvAddr =  10.1.2.3:8000  \nThreadNum = 1\n"
     "pfa2 =  2  \n",
     kStatusSuccess,
     "10.1.2.3:8000",
     kOk,
     1,
     2,
     {2, 8388608, 25165824}},
    {"QuotedValues",
     "[PluginChannel]\nSrvAddr=\"10.1.2.3:8000\"\npfa2='2,1,0'\n",
     kStatusPluginDeclined,
     "10.1.2.3:8000",
     kOk,
     10,
     2,
     {0, 8, 0}},
    {"NegativeNumbers",
     "[PluginChannel]\nThreadNum=-1\nCacheSize=-1\npfa2=-1,-1,4\n",
     kStatusPluginDeclined,
     "",
     kMalformed,
     10,
     40,
     {0, 0, 32}},
    {"OutOfRangeNumbers",
     "[PluginChannel]\nThreadNum=501\nCacheSize=65\n",
     kStatusPluginDeclined,
     "",
     kMalformed,
     10,
     40,
     {0, 0, 0}},
    {"HexAndTrailingText",
     "[PluginChannel]\nThreadNum=0x20\nCacheSize=16GiB\n",
     kStatusPluginDeclined,
     "",
     kMalformed,
     32,
     16,
     {0, 0, 0}},
    {"EmptyValues",
     "[local]\nnetbar=\n[PluginChannel]\nSrvAddr=\nThreadNum=\npfa2=\n",
     kStatusPluginDeclined,
     "",
     kMalformed,
     10,
     2,
     {0, 0, 0}},
    {"HostName",
     "[PluginChannel]\nSrvAddr=server:8000\n",
     kStatusPluginDeclined,
     "server:8000",
     kNotNumeric,
     10,
     2,
     {0, 0, 0}},
    {"ThreePieces",
     "[PluginChannel]\nSrvAddr=10.1.2.3:80:90\n",
     kStatusPluginDeclined,
     "10.1.2.3:80:90",
     kMalformed,
     10,
     2,
     {0, 0, 0}},
    {"GarbageReadAhead",
     "[PluginChannel]\npfa2=fast\n",
     kStatusPluginDeclined,
     "",
     kMalformed,
     10,
     2,
     {3, 8388608, 25165824}},
};

class ConfigFileTest : public testing::TestWithParam<ConfigCase> {};

// Takes the way of a real start: the path from the executable, then each text or number read from
// the file and handed to the function that derives the setting. A failure can therefore lie in the
// reading or in the deriving; the server text is compared in between to tell the two apart.
TEST_P(ConfigFileTest, ReadsAndDerives) {
  const ConfigCase& c = GetParam();
  testing_support::ScratchDir dir("config");
  std::string path = ConfigurationPath(dir.File("host.exe"));
  ASSERT_EQ(path, dir.File("Tarnwick.ini"));
  // Compares pointers and not texts, so the empty file is written and only kNoFile leaves the
  // directory without one.
  if (c.content != kNoFile) testing_support::WriteFileBytes(path, c.content);

  // The parameter is the same zeroed one in each case, so the gate's answers differ only through
  // netbar.
  PluginInitParam param = {};
  EXPECT_EQ(CheckStartGate(ReadNetbar(path), param), c.gate);
  std::string server_text = ReadServerAddressText(path);
  EXPECT_EQ(server_text, c.server_text);
  EXPECT_EQ(ParseServerAddress(server_text).fault, c.server_fault);
  EXPECT_EQ(ThreadCount(ReadThreadNum(path)), c.threads);
  EXPECT_EQ(CacheSizeGiB(ReadCacheSize(path), &EightGiB), c.cache_gib);
  ReadAheadSettings s = ParseReadAheadSettings(ReadReadAheadText(path));
  EXPECT_EQ(s.multiple, c.read_ahead.multiple);
  EXPECT_EQ(s.minSegment, c.read_ahead.minSegment);
  EXPECT_EQ(s.maxSegment, c.read_ahead.maxSegment);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigFileTest, testing::ValuesIn(kConfigCases),
                         [](const testing::TestParamInfo<ConfigCase>& info) {
                           // This becomes part of the test's name, so a case name must be unique
                           // and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The texts are read into 1024-character buffers: 1023 characters arrive.
TEST(ConfigFileTextTest, LongTextsAreCut) {
  testing_support::ScratchDir dir("long");
  std::string path = ConfigurationPath(dir.File("host.exe"));
  std::string address = "10.1.2.3:8000";
  address.append(2000, '0');
  std::string read_ahead = "2,1,4";
  read_ahead.append(2000, 'x');
  testing_support::WriteFileBytes(
      path, "[PluginChannel]\nSrvAddr=" + address + "\npfa2=" + read_ahead + "\n");

  EXPECT_EQ(ReadServerAddressText(path), address.substr(0, kConfigTextCapacity - 1));
  EXPECT_EQ(ReadReadAheadText(path), read_ahead.substr(0, kConfigTextCapacity - 1));
}

}  // namespace
}  // namespace tarnwick::entry

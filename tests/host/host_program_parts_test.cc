// The parts of tarnwick-host that need no server: its command line, the
// catalogue it turns into disks, and the status JSON.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/program/host_disks.h"
#include "host/program/host_options.h"
#include "host/program/host_status.h"
#include "host/program/status_text.h"

namespace tarnwick::host {
namespace {

struct OptionsCase {
  const char* name;
  std::vector<const char*> args;
  bool ok;
  std::string http;
  std::string nbd;
  std::vector<uint32_t> apps;
  uint16_t host_value = 0;
  uint32_t vouching_every_s = 30;
  std::vector<uint32_t> peers = {};
};

class HostOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(HostOptionsTest, Parse) {
  const OptionsCase& c = GetParam();
  std::vector<const char*> argv = {"tarnwick-host"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  HostOptions options;
  std::string error;
  ASSERT_EQ(ParseHostOptions(static_cast<int>(argv.size()), argv.data(), &options, &error), c.ok)
      << error;
  if (!c.ok) {
    EXPECT_FALSE(error.empty());
    return;
  }
  EXPECT_EQ(options.http.address + ":" + std::to_string(options.http.port), c.http);
  EXPECT_EQ(options.nbd.address + ":" + std::to_string(options.nbd.port), c.nbd);
  EXPECT_EQ(options.apps, c.apps);
  EXPECT_EQ(options.host_value, c.host_value);
  EXPECT_EQ(options.vouching_every_s, c.vouching_every_s);
  EXPECT_EQ(options.peers, c.peers);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HostOptionsTest,
    ::testing::Values(
        OptionsCase{"Defaults", {}, true, "127.0.0.1:8715", "127.0.0.1:10809", {1}},
        OptionsCase{"Everything",
                    {"--http", "127.0.0.2:80", "--nbd", "[::1]:0", "--app", "7", "--app", "3"},
                    true, "127.0.0.2:80", "::1:0", {7, 3}},
        OptionsCase{"UnknownOption", {"--port", "1"}, false, "", "", {}},
        OptionsCase{"MissingValue", {"--nbd"}, false, "", "", {}},
        OptionsCase{"PortTooLarge", {"--nbd", "127.0.0.1:65536"}, false, "", "", {}},
        OptionsCase{"NoPort", {"--http", "127.0.0.1"}, false, "", "", {}},
        OptionsCase{"NegativeApp", {"--app", "-1"}, false, "", "", {}},
        OptionsCase{"HostValue", {"--host-value", "65535"}, true, "127.0.0.1:8715",
                    "127.0.0.1:10809", {1}, 65535},
        OptionsCase{"HostValueTooLarge", {"--host-value", "65536"}, false, "", "", {}},
        OptionsCase{"VouchingNever", {"--vouching-every", "0"}, true, "127.0.0.1:8715",
                    "127.0.0.1:10809", {1}, 0, 0},
        OptionsCase{"VouchingDaily", {"--vouching-every", "86400"}, true, "127.0.0.1:8715",
                    "127.0.0.1:10809", {1}, 0, 86400},
        OptionsCase{"VouchingTooRare", {"--vouching-every", "86401"}, false, "", "", {}},
        OptionsCase{"VouchingNotANumber", {"--vouching-every", "5s"}, false, "", "", {}},
        // Numbers in host order; the lists of repeated options add up.
        OptionsCase{"Peers", {"--peers", "10.0.0.2,10.0.0.1", "--peers", "192.168.1.255"}, true,
                    "127.0.0.1:8715", "127.0.0.1:10809", {1}, 0, 30,
                    {0x0A000002, 0x0A000001, 0xC0A801FF}},
        OptionsCase{"PeersEmptyEntry", {"--peers", "10.0.0.2,"}, false, "", "", {}},
        OptionsCase{"PeersPartTooLarge", {"--peers", "10.0.0.256"}, false, "", "", {}},
        OptionsCase{"PeersThreeParts", {"--peers", "10.0.2"}, false, "", "", {}},
        OptionsCase{"PeersName", {"--peers", "pc1"}, false, "", "", {}},
        OptionsCase{"PeersSigned", {"--peers", "10.0.+1.2"}, false, "", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the six lines two become disks and three count as skipped: "short", "odd" and "extra". The
// blank line is in neither number.
TEST(HostCatalogueTest, EveryWellFormedLineIsADisk) {
  const std::string key = "00112233445566778899AABBCCDDEEFF01234567";
  const std::string text = "game " + key + " 1000 1\n" +
                           "tools " + key + " 5 2\r\n" +  // CR LF too
                           "\n" +
                           "short 0011 5 1\n" +            // a key of 2 bytes
                           "odd " + key + " 12x 1\n" +     // not a size
                           "extra " + key + " 1 1 more\n";
  size_t skipped = 0;
  const std::vector<HostDisk> disks = ParseCatalogue(text, &skipped);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(skipped, 3u);
  EXPECT_EQ(disks[0].name, "game");
  EXPECT_EQ(disks[0].size, 1000u);
  EXPECT_EQ(disks[0].key_hex(), key);
  EXPECT_EQ(disks[0].descriptor.length, kReadParamsLength);
  EXPECT_EQ(disks[0].descriptor.disk_size, 1000u);
  // Two hex digits make a byte, so byte 9 comes from digits 18 and 19 of the key, which are "99".
  EXPECT_EQ(disks[0].descriptor.disk_key[9], 0x99);
  EXPECT_EQ(disks[1].app, 2u);
  EXPECT_EQ(disks[1].descriptor.app_id, 2u);
}

// The quote in the disk name has to be escaped in two ways: as \" in the JSON strings and as %22
// in the export address. An IPv6 endpoint gets its brackets back, so "::1" with port 8715 is shown
// as "[::1]:8715".
TEST(HostStatusTest, ListsTheDisksAndEndpointsAsJson) {
  size_t skipped = 0;
  const std::vector<HostDisk> disks =
      ParseCatalogue("a\"b 00112233445566778899AABBCCDDEEFF01234567 9 4\n", &skipped);
  // The plug-in's facts: its information refused, its address given.
  PluginFacts plugin;
  plugin.info_status = kHresultUnsupportedCommand;
  plugin.has_address = true;
  // Setting the first and the last of the 16 bytes shows that the whole address is printed in
  // order, as 32 lowercase digits from "02" to "ab".
  plugin.address[0] = 2;
  plugin.address[15] = 0xAB;
  const std::string json = HostStatusJson(disks, HostEndpoint{"127.0.0.1", 10809},
                                          HostEndpoint{"::1", 8715}, plugin);
  // The text is compared as a whole, so a change in member order or spacing fails here too.
  EXPECT_EQ(json,
            "{\"disks\":[{\"name\":\"a\\\"b\",\"key\":\"00112233445566778899AABBCCDDEEFF01234567\","
            "\"size\":9,\"app\":4,\"export\":\"nbd://127.0.0.1:10809/a%22b\"}],"
            "\"nbd\":\"127.0.0.1:10809\",\"http\":\"[::1]:8715\","
            "\"plugin\":{\"info_status\":\"0x800C000C\",\"address_status\":\"0x0\","
            "\"server_address_257\":\"020000000000000000000000000000ab\"}}");
}

TEST(HostStatusTest, ShowsTheGroupAndThePeersDotted) {
  const PeerView peers{4100000007u, {0x0A4D0102, 0xC0A801FE}};
  const std::string json =
      HostStatusJson({}, HostEndpoint{"127.0.0.1", 10809}, HostEndpoint{"127.0.0.1", 8715},
                     PluginFacts{}, nullptr, nullptr, &peers);
  EXPECT_NE(json.find(",\"group\":4100000007,\"peers\":[\"10.77.1.2\",\"192.168.1.254\"],"),
            std::string::npos)
      << json;
  const PeerView none{};
  const std::string empty =
      HostStatusJson({}, HostEndpoint{"127.0.0.1", 10809}, HostEndpoint{"127.0.0.1", 8715},
                     PluginFacts{}, nullptr, nullptr, &none);
  EXPECT_NE(empty.find(",\"group\":0,\"peers\":[],"), std::string::npos) << empty;
}

TEST(HostStatusTextTest, NamesKnownStatusesAndNumbersTheRest) {
  // Calling rfind with position 0 tests for a prefix. The number and the opening bracket are
  // fixed, while the wording after them may change.
  EXPECT_EQ(DescribeStatus(kStatusPluginDeclined).rfind("0xC0000059 (", 0), 0u);
  EXPECT_EQ(DescribeStatus(static_cast<Status>(0xC0001234)), "0xC0001234");
}

}  // namespace
}  // namespace tarnwick::host

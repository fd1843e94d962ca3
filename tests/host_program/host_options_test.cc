// The command line of tarnwick-host: the options of peers and their group,
// what each accepts, what each refuses and what they refuse together.
#include "host/program/host_options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::host {
namespace {

struct OptionsCase {
  const char* what;
  std::vector<std::string> args;
  bool ok;
  const char* error;  // a part of the reason, when refused
};

void PrintTo(const OptionsCase& c, std::ostream* out) { *out << c.what; }

class HostOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

bool Parse(const std::vector<std::string>& args, HostOptions* options, std::string* error) {
  std::vector<const char*> argv = {"tarnwick-host"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return ParseHostOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST_P(HostOptionsTest, AcceptsOrRefusesWithTheReason) {
  const OptionsCase& c = GetParam();
  HostOptions options;
  std::string error;
  EXPECT_EQ(Parse(c.args, &options, &error), c.ok) << error;
  if (!c.ok) {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PeerOptions, HostOptionsTest,
    ::testing::Values(
        OptionsCase{"group_zero", {"--group", "0"}, true, ""},
        OptionsCase{"group_largest", {"--group", "4294967295"}, true, ""},
        OptionsCase{"group_too_large", {"--group", "4294967296"}, false, "--group expects"},
        OptionsCase{"group_negative", {"--group", "-1"}, false, "--group expects"},
        OptionsCase{"group_hex", {"--group", "0x10"}, false, "--group expects"},
        OptionsCase{"group_without_value", {"--group"}, false, "needs a value"},
        OptionsCase{
            "auto_with_interface", {"--peers", "auto", "--peer-interface", "eth0"}, true, ""},
        OptionsCase{"auto_without_interface", {"--peers", "auto"}, false, "--peer-interface"},
        OptionsCase{"interface_without_auto",
                    {"--peer-interface", "eth0"},
                    false,
                    "only used with --peers auto"},
        OptionsCase{"interface_empty",
                    {"--peers", "auto", "--peer-interface", ""},
                    false,
                    "interface name"},
        OptionsCase{"list", {"--peers", "10.0.0.2,10.0.0.3"}, true, ""},
        OptionsCase{"auto_then_list",
                    {"--peers", "auto", "--peers", "10.0.0.2", "--peer-interface", "eth0"},
                    false,
                    "cannot be combined"},
        OptionsCase{"list_then_auto",
                    {"--peers", "10.0.0.2", "--peers", "auto", "--peer-interface", "eth0"},
                    false,
                    "cannot be combined"},
        OptionsCase{
            "auto_inside_a_list", {"--peers", "10.0.0.2,auto"}, false, "cannot be combined"},
        OptionsCase{"list_with_a_name", {"--peers", "10.0.0.2,pc3"}, false, "'pc3'"},
        OptionsCase{"list_with_an_empty_part", {"--peers", "10.0.0.2,"}, false, "''"},
        OptionsCase{"list_with_ipv6", {"--peers", "::1"}, false, "'::1'"},
        OptionsCase{"every_shortest", {"--discovery-every-ms", "50"}, true, ""},
        OptionsCase{"every_too_short",
                    {"--discovery-every-ms", "49"},
                    false,
                    "--discovery-every-ms expects"},
        OptionsCase{"every_too_long",
                    {"--discovery-every-ms", "600001"},
                    false,
                    "--discovery-every-ms expects"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(HostOptionsValuesTest, PeerOptionsLandInTheirFields) {
  HostOptions options;
  std::string error;
  ASSERT_FALSE(options.group.has_value());
  ASSERT_TRUE(Parse({"--group", "305419896", "--peers", "auto", "--peer-interface", "br-cafe",
                     "--discovery-every-ms", "250"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.group, 305419896u);
  EXPECT_TRUE(options.peers_auto);
  EXPECT_TRUE(options.peers.empty());
  EXPECT_EQ(options.peer_interface, "br-cafe");
  EXPECT_EQ(options.discovery_every_ms, 250u);

  HostOptions listed;
  ASSERT_TRUE(
      Parse({"--peers", "192.168.1.20", "--peers", "192.168.1.3,192.168.1.7"}, &listed, &error))
      << error;
  EXPECT_FALSE(listed.peers_auto);
  EXPECT_EQ(listed.peers, (std::vector<uint32_t>{0xC0A80114, 0xC0A80103, 0xC0A80107}));

  HostOptions plain;
  ASSERT_TRUE(Parse({}, &plain, &error)) << error;
  EXPECT_FALSE(plain.group.has_value());
  EXPECT_FALSE(plain.peers_auto);
  EXPECT_TRUE(plain.peers.empty());
  EXPECT_EQ(plain.discovery_every_ms, 3000u);
}

}  // namespace
}  // namespace tarnwick::host

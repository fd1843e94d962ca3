// The host's HTTP server through curl: its own status route, targets nobody
// serves, and targets of the plug-in's handlers.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host_program/host_program_fixture.h"

namespace tarnwick::test {
namespace {

using HostHttpTest = HostWithDisksTest;

// Each transfer's status code and the connections it opened, one line each.
constexpr char kCodeAndConnects[] = "%{http_code} %{num_connects}\\n";

TEST_F(HostHttpTest, StatusListsEveryDisk) {
  const std::string body = Curl({host_.HttpUrl("/host/status")});
  const nlohmann::json status = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(status.is_object()) << body;
  std::map<std::string, nlohmann::json> listed;
  for (const nlohmann::json& disk : status["disks"]) listed[disk.value("name", "?")] = disk;
  ASSERT_EQ(listed.size(), ThreeDisks().size()) << body;
  for (const ImageSpec& image : ThreeDisks()) {
    SCOPED_TRACE(image.name);
    const DiskLine* served = server_.FindDisk(image.name);
    ASSERT_NE(served, nullptr);
    const nlohmann::json& disk = listed[image.name];
    EXPECT_EQ(disk.value("size", uint64_t{0}), image.size);
    EXPECT_EQ(disk.value("app", 0u), image.app);
    EXPECT_EQ(disk.value("key", ""), served->key_hex);
    EXPECT_EQ(disk.value("export", ""), host_.NbdUri(image.name));
  }
  EXPECT_EQ(status.value("nbd", ""), "127.0.0.1:" + std::to_string(host_.nbd_port()));
  EXPECT_EQ(status.value("http", ""), "127.0.0.1:" + std::to_string(host_.http_port()));

  const std::string type = Curl({"-o", "/dev/null", "-w", "%{content_type}",
                                 host_.HttpUrl("/host/status")});
  EXPECT_THAT(type, ::testing::StartsWith("application/json"));
}

// The page is built into the program byte for byte as the tree keeps it.
TEST_F(HostHttpTest, RootIsTheStatusPage) {
  const std::string page = ReadFileBytes(TARNWICK_STATUS_PAGE_PATH);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(Curl({host_.HttpUrl("/")}), page);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code} %{content_type}", host_.HttpUrl("/?x=1")}),
            "200 text/html; charset=utf-8");
}

TEST_F(HostHttpTest, TargetsNobodyServesAre404) {
  for (const char* target : {"/index.html", "/no/such/target"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", host_.HttpUrl(target)}), "404");
  }
}

// Targets of the plug-in's handlers, each followed by GET /host/status from
// the same curl run: one line per transfer, its status and the connections
// it opened.
struct HandlerTarget {
  const char* handler;
  const char* target;
  const char* lines;
};

void PrintTo(const HandlerTarget& t, std::ostream* out) { *out << t.target; }

class PluginHandlerTargetTest : public HostWithDisksTest,
                                public ::testing::WithParamInterface<HandlerTarget> {};

TEST_P(PluginHandlerTargetTest, IsAWellFormedAnswerAndTheNextRequestIsServed) {
  const std::string lines =
      Curl({"-o", "/dev/null", "-o", "/dev/null", "-w", kCodeAndConnects,
            host_.HttpUrl(GetParam().target), host_.HttpUrl("/host/status")});
  EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Host, PluginHandlerTargetTest,
    ::testing::Values(
        // Declined by the handler: the host answers 404 in full and keeps
        // the connection.
        HandlerTarget{"VorEzoRoduvad", "/VorEzoRoduvad/get_netbar_addrx", "404 1\n200 0\n"},
        // Relayed whatever it is: the data server's own 404, sent raw, after
        // which the host closes the connection, so the next request opens one.
        HandlerTarget{"barserver", "/barserver/no-such-target", "404 1\n200 1\n"}),
    [](const auto& info) { return std::string(info.param.handler); });

// The host's error answers through curl: the status, then the Allow field.
struct ErrorCase {
  const char* what;
  std::vector<std::string> args;  // before the URL
  std::string target;
  const char* answer;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.what; }

class HostErrorAnswerTest : public HostWithDisksTest,
                            public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(HostErrorAnswerTest, SaysWhatIsWrong) {
  std::vector<std::string> args = GetParam().args;
  args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code} [%header{allow}]",
                           host_.HttpUrl(GetParam().target)});
  EXPECT_EQ(Curl(args), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostErrorAnswerTest,
    ::testing::Values(
        ErrorCase{"UnknownPath", {}, "/no/such/target", "404 []"},
        ErrorCase{"MetricsPosted", {"-X", "POST"}, "/metrics", "405 [GET, HEAD]"},
        ErrorCase{"HistoryDeleted", {"-X", "DELETE"}, "/host/history?x=1", "405 [GET, HEAD]"},
        ErrorCase{"PullFetched", {}, "/host/pull?disk=alpha", "405 [POST]"},
        ErrorCase{"NetMsgFetched", {}, "/host/netmsg/echo", "405 [POST]"},
        ErrorCase{"MetricsHead", {"-I"}, "/metrics", "200 []"},
        ErrorCase{"TargetTooLong", {}, "/metrics?" + std::string(9000, 'q'), "414 []"},
        ErrorCase{"HeaderTooLong", {"-H", "X-Big: " + std::string(20000, 'b')}, "/metrics",
                  "431 []"},
        // The plug-in's own paths keep its answers, whatever the verb.
        ErrorCase{"PluginPathPut", {"-X", "PUT"}, "/VorEzoRoduvad/get_netbar_addr", "404 []"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnwick::test

// Real starts: the plug-in library in a PC directory, loaded by the test
// host program in its own process, against a running tarnwick-server; and
// list requests of an in-process plug-in object against that server.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel/socket_endpoint.h"
#include "entry/version_text.h"
#include "entry_start/factory_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/pc_directory.h"
#include "log/messages.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "server/server_harness.h"
#include "support/child_process.h"
#include "support/script_server.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Opened in binary mode so that the "\r\n" line ends the tests search for stay as written. A file
// that cannot be opened gives an empty string.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Builds the name from the local date at the time of the call. Month and day are padded to two
// digits, so month 3 is written as 03.
std::string TodaysLogName() {
  platform::LocalDateTime now;
  platform::GetLocalDateTime(&now);
  char name[32];
  std::snprintf(name, sizeof name, "C%04u%02u%02u.log", now.year, now.month, now.day);
  return name;
}

// Parsing with exceptions off gives a discarded value when the answer is empty or broken. Callers
// that poll must test is_discarded() before they index the result, since indexing a discarded
// value throws.
nlohmann::json Stats(const ServerProcess& server) {
  return nlohmann::json::parse(Curl({"-s", server.Url("/api/stats")}), nullptr, false);
}

// A tarnwick-server with one disk of application 1, and a PC directory with
// the test host and the plug-in library.
class PluginProcessTest : public ::testing::Test {
 protected:
  // Sets up the directory alone. Each test writes its own ini file and starts a server only if it
  // needs one, because the declined and rejected starts must work without any.
  void SetUp() override {
    ASSERT_TRUE(pc_.ok()) << pc_.error();
    ASSERT_TRUE(pc_.InstallHost(TEST_HOST_PATH, &host_program_)) << pc_.error();
    ASSERT_TRUE(pc_.InstallPlugin(TARNWICK_PLUGIN_PATH)) << pc_.error();
  }

  // The image holds three blocks of 131072 bytes, 393216 in all, and the last part of the disk
  // argument is the application id that the list tests ask for. A failed assertion leaves this
  // helper, not the calling test.
  void StartServer(const std::vector<std::string>& extra = {}) {
    const std::string image = dir_.WriteFile("alpha.img", ImageBytes(1, 3 * 131072));
    std::vector<std::string> args = {"--disk", "alpha=" + image + ":1"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(server_.Start(dir_, args, &error)) << error;
  }

  // Usable after StartServer, as the port is known once the server runs.
  std::string ServerText() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  fs::path LogFile() const { return fs::path(pc_.path()) / "log" / "TarnwickChannel" / TodaysLogName(); }

  // Lines of the host until `last` (included); false when it does not come.
  bool ReadUntil(ChildProcess& child, const std::string& last, std::string* out) {
    std::string line;
    // The time limit applies to each line separately, so a slow host that keeps printing is not
    // cut off. The text read so far stays in out for the failure message.
    while (child.ReadLine(&line, kWait)) {
      *out += line + "\n";
      if (line == last) return true;
    }
    return false;
  }

  // Declared before server_ and so destroyed after it: the directory with the disk image outlives
  // the server object that uses it.
  TempDir dir_;
  ServerProcess server_;
  PcDirectory pc_;
  std::string host_program_;
};

TEST_F(PluginProcessTest, StartsAndOpensTheTunnelsWithTheCookieOnThePrimaryOnly) {
  StartServer();
  ASSERT_TRUE(pc_.WriteIni({{"local", {{"netbar", "1"}}},
                            {"PluginChannel",
                             {{"SrvAddr", ServerText()}, {"ThreadNum", "6"}, {"pfa2", "2,1,4"}}}}));
  std::string error;
  auto child = ChildProcess::Start(host_program_, {"--session=987654", "--wait-stdin"}, &error);
  ASSERT_NE(child, nullptr) << error;
  std::string out;
  ASSERT_TRUE(ReadUntil(*child, "ready", &out)) << out;
  EXPECT_THAT(out, HasSubstr("\nTarnwickInit 0x00000000\nregistered 0xFF10 100\n"));
  EXPECT_THAT(out, HasSubstr("http-handler VorEzoRoduvad\nhttp-handler barserver\n"));
  EXPECT_THAT(out, HasSubstr("plugin-callback VorEzoRoduvad\n"));

  // Six threads: three tunnel connections, the first with the cookie.
  nlohmann::json stats;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  do {
    stats = Stats(server_);
    // A tunnel's counts change one after the other: wait for all of them.
    if (!stats.is_discarded() && stats["tunnels"]["open"] == 3 &&
        stats["tunnels"]["with_cookie"] == 1 && stats["tunnels"]["without_cookie"] == 2 &&
        stats["tunnels"]["last_cookie"] == "987654") {
      break;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(stats.is_discarded());
  EXPECT_EQ(stats["tunnels"]["open"], 3);
  EXPECT_EQ(stats["tunnels"]["with_cookie"], 1);
  EXPECT_EQ(stats["tunnels"]["without_cookie"], 2);
  EXPECT_EQ(stats["tunnels"]["last_cookie"], "987654");
  // Every connection names this PC as its seat.
  const std::string seat = "seat=" + platform::ComputerName() + " cookie=";
  const std::string server_log = server_.Stderr();
  size_t seats = 0;
  for (size_t at = server_log.find(seat); at != std::string::npos;
       at = server_log.find(seat, at + 1)) {
    ++seats;
  }
  EXPECT_EQ(seats, 3u) << server_log;
  EXPECT_THAT(server_log, HasSubstr(seat + "987654\n"));

  child->CloseStdin();
  int status = -1;
  ASSERT_TRUE(child->Wait(kWait, &status));
  EXPECT_EQ(status, 0);

  const std::string log = ReadBytes(LogFile());
  const std::string startup =
      Format(log::msg::kStartupLine, static_cast<unsigned>(child->pid()),
             platform::ComputerName().c_str(), entry::VersionText(ServerText()).c_str());
  const std::string read_ahead = Format(log::msg::kInitReadAheadSettings, 2u, 8u, 32u);
  const size_t startup_at = log.find(startup + "\r\n");
  ASSERT_NE(startup_at, std::string::npos) << log;
  EXPECT_NE(log.find(read_ahead + "\r\n", startup_at), std::string::npos) << log;
}

struct DeclineCase {
  const char* name;
  const char* netbar;  // null: no key
  bool decline_flag;
};

class DeclinedStartTest : public PluginProcessTest,
                          public ::testing::WithParamInterface<DeclineCase> {};

// A server address is present in each case, so the decline cannot come from a missing one. The
// absent log folder shows that the gate is passed before any logging is set up.
TEST_P(DeclinedStartTest, ReturnsDeclinedAndWritesNoLog) {
  const DeclineCase& c = GetParam();
  IniSections ini = {{"PluginChannel", {{"SrvAddr", "127.0.0.1:9"}}}};
  // With a null netbar nothing is added, so the ini file has no "local" section at all.
  if (c.netbar != nullptr) ini["local"]["netbar"] = c.netbar;
  ASSERT_TRUE(pc_.WriteIni(ini));
  std::string out;
  std::vector<std::string> args;
  if (c.decline_flag) args.push_back("--decline");
  EXPECT_EQ(RunProgram(host_program_, args, &out), 1) << out;
  EXPECT_THAT(out, HasSubstr("\nTarnwickInit 0xC0000059\n"));
  EXPECT_FALSE(fs::exists(fs::path(pc_.path()) / "log"));
}

// The flag case keeps netbar at 1, so the flag alone has to cause the decline.
INSTANTIATE_TEST_SUITE_P(Gate, DeclinedStartTest,
                         ::testing::Values(DeclineCase{"NetbarAbsent", nullptr, false},
                                           DeclineCase{"NetbarZero", "0", false},
                                           DeclineCase{"DeclineFlag", "1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginProcessTest, ARejectedServerAddressIsLoggedAfterTheStartupLine) {
  ASSERT_TRUE(pc_.WriteIni({{"local", {{"netbar", "1"}}},
                            {"PluginChannel", {{"SrvAddr", "10.1.2.3:65521"}}}}));
  std::string out;
  EXPECT_EQ(RunProgram(host_program_, {}, &out), 1) << out;
  EXPECT_THAT(out, HasSubstr("\nTarnwickInit 0xC000000D\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("registered")));
  const std::string log = ReadBytes(LogFile());
  // The start-up line after its process id.
  const std::string line = Format(log::msg::kStartupLine, 0u, platform::ComputerName().c_str(),
                                  entry::VersionText("10.1.2.3:65521").c_str());
  const size_t startup = log.find(line.substr(line.find(']')) + "\r\n");
  const size_t rejected = log.find(std::string(log::msg::kInitBadServerAddress) + "\r\n");
  ASSERT_NE(startup, std::string::npos) << log;
  // Both positions are checked before they are compared. A missing rejection line would give npos,
  // the largest value, and the order check would then pass.
  ASSERT_NE(rejected, std::string::npos) << log;
  EXPECT_LT(startup, rejected);
}

// Without a log the plug-in works all the same.
TEST_F(PluginProcessTest, StartsWhenTheLogFolderCannotBeMade) {
  StartServer();
  const fs::path in_the_way = fs::path(pc_.path()) / "log";
  // A plain file at the folder's path makes creating the folder fail for every user, root
  // included, which taking away permissions would not do.
  std::ofstream(in_the_way) << "a file where the log folder would be";
  ASSERT_TRUE(pc_.WriteIni({{"local", {{"netbar", "1"}}},
                            {"PluginChannel", {{"SrvAddr", ServerText()}, {"ThreadNum", "2"}}}}));
  std::string out;
  EXPECT_EQ(RunProgram(host_program_, {"--list=1"}, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("\nTarnwickInit 0x00000000\n"));
  EXPECT_THAT(out, HasSubstr(server_.disk("alpha").key_hex));
  EXPECT_TRUE(fs::is_regular_file(in_the_way));
  EXPECT_EQ(ReadBytes(in_the_way), "a file where the log folder would be");
}

TEST_F(PluginProcessTest, ListRequestsThroughTheHost) {
  StartServer();
  ASSERT_TRUE(pc_.WriteIni({{"local", {{"netbar", "1"}}},
                            {"PluginChannel", {{"SrvAddr", ServerText()}, {"ThreadNum", "2"}}}}));
  std::string out;
  EXPECT_EQ(RunProgram(host_program_, {"--list=1"}, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("\nlist-answer "));
  EXPECT_THAT(out, HasSubstr(server_.disk("alpha").key_hex));
  EXPECT_THAT(out, HasSubstr("\nlist 0x00000000\n"));

  // A negative application id never reaches the server.
  const uint64_t lists = Stats(server_)["requests"]["list"].get<uint64_t>();
  // Exactly one request shows that starting the plug-in sends no list request of its own. The same
  // number after the second run shows that the negative id was refused locally.
  EXPECT_EQ(lists, 1u);
  out.clear();
  // The host program still exits with 0 here. The failed list shows in its printed status, not in
  // the exit code.
  EXPECT_EQ(RunProgram(host_program_, {"--list=-1"}, &out), 0) << out;
  EXPECT_THAT(out, HasSubstr("\nlist 0xC00000BB\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("list-answer")));
  EXPECT_EQ(Stats(server_)["requests"]["list"].get<uint64_t>(), lists);
}

// An in-process plug-in object against the real server.
class ServerListTest : public FactoryTest {
 protected:
  // The server comes first, since the object needs its port. The disk belongs to application 5,
  // which leaves 6 free as an id without disks.
  void StartServer(const std::vector<std::string>& extra = {}) {
    const std::string image = dir_.WriteFile("alpha.img", ImageBytes(1, 131072));
    std::vector<std::string> args = {"--disk", "alpha=" + image + ":5"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(server_.Start(dir_, args, &error)) << error;
    ASSERT_NE(StartFactory(LoopbackAddress(server_.port())), nullptr);
  }

  TempDir dir_;
  ServerProcess server_;
};

TEST_F(ServerListTest, TheCatalogueReachesTheSink) {
  StartServer();
  std::string answer;
  // Copies the bytes by their given length, because the data is not known to end in a zero.
  // Returning 0 matters: the sink's return value becomes the result of the list request.
  const ListSink sink([&answer](const void* data, const StatusBlock* status) {
    answer.assign(static_cast<const char*>(data), status->length);
    return Status{0};
  });
  DiskDescriptor descriptor = {};
  descriptor.length = kDiskDescriptorMinLength;
  descriptor.app_id = 5;
  EXPECT_EQ(factory_->RequestList(sink, &descriptor, ""), kStatusSuccess);
  EXPECT_THAT(answer, HasSubstr(server_.disk("alpha").key_hex));
  // An application without disks: the server's "no data".
  descriptor.app_id = 6;
  // Emptied so that the last check proves the sink was not called for a "no data" answer.
  answer.clear();
  EXPECT_EQ(factory_->RequestList(sink, &descriptor, ""), kStatusNoData);
  EXPECT_TRUE(answer.empty());
}

TEST_F(ServerListTest, InFlightWhenTheNetworkStopsEndsCancelled) {
  // The five-second delay holds the answer back long enough for the stop to find the request still
  // waiting.
  StartServer({"--delay-ms", "5000"});
  DiskDescriptor descriptor = {};
  descriptor.length = kDiskDescriptorMinLength;
  descriptor.app_id = 5;
  const ListSink sink;
  // RequestList blocks until it is completed, so it needs its own thread. The sink and descriptor
  // are declared before the future and are destroyed after it, and the future's destructor waits
  // for the thread, so the captured references stay valid.
  auto result = std::async(std::launch::async, [&] {
    return factory_->RequestList(sink, &descriptor, "");
  });
  // Wait until the server holds the request.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    nlohmann::json stats = Stats(server_);
    // Without this wait the stop could come before the request was sent, and the test would not
    // cover a request in flight.
    if (!stats.is_discarded() && stats["requests"]["list"] == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  factory_->Notify(kNotifyStopNetwork);
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(result.get(), kStatusCancelled);
}

}  // namespace
}  // namespace tarnwick::test

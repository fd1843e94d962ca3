// The server's start-up lines and its refusals to start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "server/server_harness.h"

namespace tarnwick::test {
namespace {

using ::testing::HasSubstr;

TEST(ServerStartup, PrintsEveryDiskWithItsKeySizeAndApplicationThenTheAddress) {
  TempDir dir;
  // Known SHA-1 values: of "abc" and of "hello".
  const std::string abc = dir.WriteFile("abc.img", ImageBytes(1, 3 * 131072 + 12345));
  const std::string hello = dir.WriteFile("hello.img", ImageBytes(2, 1000));
  ServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(dir, {"--disk", "abc=" + abc, "--disk", "hello=" + hello + ":7"}, &error))
      << error;

  // The checks below go by index, so they also fix the order: disks are printed as given on the
  // command line.
  ASSERT_EQ(server.disks().size(), 2u);
  EXPECT_EQ(server.disks()[0].name, "abc");
  EXPECT_EQ(server.disks()[0].key_hex, "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // 3 * 131072 + 12345 = 405561 bytes, so the last block is a partial one.
  EXPECT_EQ(server.disks()[0].size, 3u * 131072 + 12345);
  // No suffix was given for this disk, so 1 is the default; the ":7" of the other one must come
  // back as 7.
  EXPECT_EQ(server.disks()[0].app, 1u);
  EXPECT_EQ(server.disks()[1].name, "hello");
  EXPECT_EQ(server.disks()[1].key_hex, "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D");
  EXPECT_EQ(server.disks()[1].size, 1000u);
  EXPECT_EQ(server.disks()[1].app, 7u);
  // Start asked for port 0, so this is the port the server really got, read from its listening
  // line.
  EXPECT_NE(server.port(), 0);
  // The address printed is one that answers.
  EXPECT_EQ(Curl({server.Url("/api/ping")}), R"({"ok":true})");
  server.ExpectCleanStop();
}

TEST(ServerStartup, ImageWithAColonInItsPathAndNoApplicationId) {
  TempDir dir;
  // What follows the colon, "b.img", must be taken as part of the path and not as an application
  // id. The size of 77 shows that the right file was opened.
  const std::string image = dir.WriteFile("a:b.img", ImageBytes(3, 77));
  ServerProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(dir, {"--disk", "x=" + image}, &error)) << error;
  ASSERT_EQ(server.disks().size(), 1u);
  EXPECT_EQ(server.disks()[0].size, 77u);
  EXPECT_EQ(server.disks()[0].app, 1u);
  server.ExpectCleanStop();
}

// `what` becomes the end of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct BadStart {
  const char* what;
  std::vector<std::string> args;  // IMG: a readable image, DIR: a directory
};

// Test names carry the case; this keeps ctest's listing readable.
void PrintTo(const BadStart& c, std::ostream* os) { *os << c.what; }

class ServerRefusesToStart : public ::testing::TestWithParam<BadStart> {};

// Built apart: g++ 12 takes `std::string(251, 'n') + "=d"` for an overrun
// (a false -Warray-bounds that depends on what was inlined before).
std::vector<std::string> PushNameTooLong() {
  // The period is given too, because a push without one is refused for a reason of its own, and
  // the test could not tell the two apart.
  std::string push(251, 'n');
  push.append("=d");
  return {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--push", push, "--push-every-ms", "10"};
}

TEST_P(ServerRefusesToStart, ExitsWithTwoAndSaysWhyOnStandardError) {
  TempDir dir;
  const std::string image = dir.WriteFile("disk.img", ImageBytes(4, 4096));
  std::vector<std::string> args;
  // Each argument is a copy, so the shared parameter keeps its placeholders.
  for (std::string arg : GetParam().args) {
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"IMG", image},
                                             std::pair<std::string, std::string>{"DIR", dir.path().string()}}) {
      // Replaces the first occurrence and keeps the text around it: "a=IMG:2" becomes "a=", the
      // image path and ":2", and "a=DIR/none.img" names a file that does not exist.
      const size_t at = arg.find(placeholder);
      if (at != std::string::npos) arg.replace(at, placeholder.size(), value);
    }
    args.push_back(arg);
  }
  const std::string stderr_path = (dir.path() / "stderr").string();
  std::string error;
  // Started without ServerProcess, which would add a --listen of its own and so spoil the cases
  // about that option.
  auto child = ChildProcess::Start(ServerPath(), args, {stderr_path}, &error);
  ASSERT_NE(child, nullptr) << error;
  std::string out;
  // The time limit makes a server that starts after all fail the test rather than hang it.
  ASSERT_TRUE(child->ReadAll(&out, kWait));
  int status = -1;
  ASSERT_TRUE(child->Wait(kWait, &status));
  EXPECT_EQ(status, 2);
  EXPECT_THAT(out, Not(HasSubstr("listening")));
  std::ifstream in(stderr_path);
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(message, HasSubstr("tarnwick-server: "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRefusesToStart,
    ::testing::Values(
        BadStart{"no_disk", {"--listen", "127.0.0.1:0"}},
        BadStart{"no_listen", {"--disk", "a=IMG"}},
        BadStart{"listen_without_port", {"--listen", "127.0.0.1", "--disk", "a=IMG"}},
        BadStart{"listen_port_too_big", {"--listen", "127.0.0.1:65536", "--disk", "a=IMG"}},
        BadStart{"listen_not_numeric", {"--listen", "localhost:0", "--disk", "a=IMG"}},
        BadStart{"disk_without_equals", {"--listen", "127.0.0.1:0", "--disk", "IMG"}},
        BadStart{"disk_without_name", {"--listen", "127.0.0.1:0", "--disk", "=IMG"}},
        BadStart{"disk_name_with_blank", {"--listen", "127.0.0.1:0", "--disk", "a b=IMG"}},
        BadStart{"disk_missing_image", {"--listen", "127.0.0.1:0", "--disk", "a=DIR/none.img"}},
        BadStart{"disk_image_is_directory", {"--listen", "127.0.0.1:0", "--disk", "a=DIR"}},
        BadStart{"disk_named_twice", {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--disk", "a=IMG:2"}},
        BadStart{"disk_application_too_big", {"--listen", "127.0.0.1:0", "--disk", "a=IMG:4294967296"}},
        BadStart{"unknown_option", {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--bogus"}},
        BadStart{"negative_delay", {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--delay-ms", "-1"}},
        BadStart{"push_without_period", {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--push", "x=y"}},
        BadStart{"period_without_push",
                 {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--push-every-ms", "10"}},
        BadStart{"push_name_too_long", PushNameTooLong()},
        BadStart{"http_hang_and_stall",
                 {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--http-hang", "--http-stall"}},
        BadStart{"no_digests_with_digest_threads",
                 {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--no-digests", "--digest-threads",
                  "2"}},
        BadStart{"digest_threads_zero",
                 {"--listen", "127.0.0.1:0", "--disk", "a=IMG", "--digest-threads", "0"}}),
    [](const ::testing::TestParamInfo<BadStart>& info) { return std::string(info.param.what); });

TEST(ServerStartup, PortInUseExitsWithTwoNamingTheAddress) {
  TempDir dir;
  const std::string image = dir.WriteFile("disk.img", ImageBytes(5, 4096));
  ServerProcess first;
  std::string error;
  ASSERT_TRUE(first.Start(dir, {"--disk", "a=" + image}, &error)) << error;

  // The first server picked a free port, so this address is certain to be taken while it runs.
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  const std::string stderr_path = (dir.path() / "second.err").string();
  // ServerProcess would try a taken fixed port again for seconds; started directly, the first
  // refusal can be checked.
  auto second = ChildProcess::Start(ServerPath(), {"--listen", address, "--disk", "a=" + image},
                                    {stderr_path}, &error);
  ASSERT_NE(second, nullptr) << error;
  int status = -1;
  ASSERT_TRUE(second->Wait(kWait, &status));
  EXPECT_EQ(status, 2);
  std::ifstream in(stderr_path);
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Other refusals exit with 2 as well; the address in the message ties this one to the port.
  EXPECT_THAT(message, HasSubstr(address));
  // The first server is unharmed.
  EXPECT_EQ(Curl({first.Url("/api/ping")}), R"({"ok":true})");
  first.ExpectCleanStop();
}

}  // namespace
}  // namespace tarnwick::test

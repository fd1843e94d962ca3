// How the server ends.
#include <gtest/gtest.h>

#include <chrono>

#include "server/server_harness.h"

namespace tarnwick::test {
namespace {

class ServerLifecycleTest : public ServerTest {};

TEST_F(ServerLifecycleTest, QuitOnStdinEofExitsCleanlyWhenTheParentClosesItsInput) {
  StartServer({"--quit-on-stdin-eof"});
  // A tunnel with replies in flight does not hold the server up.
  RawClient client;
  OpenTunnel(&client);
  ASSERT_TRUE(client.Send(NamedRequest(1, "echo", "x")));
  server_.child().CloseStdin();
  // Starts at -1 so that a status that was never filled in cannot pass for success.
  int status = -1;
  ASSERT_TRUE(server_.child().Wait(kWait, &status)) << "the server did not end";
  EXPECT_EQ(status, 0);
}

TEST_F(ServerLifecycleTest, WithoutTheOptionTheEndOfInputChangesNothing) {
  StartServer();
  server_.child().CloseStdin();
  // Waits the full 300 ms when all is well. The ping that follows shows that the server still
  // answers and does not merely exist.
  EXPECT_FALSE(server_.child().Wait(std::chrono::milliseconds(300), nullptr));
  EXPECT_EQ(Curl({server_.Url("/api/ping")}), R"({"ok":true})");
}

TEST_F(ServerLifecycleTest, TerminationSignalEndsTheServerWithExitCodeZero) {
  StartServer();
  RawClient client;
  OpenTunnel(&client);
  ASSERT_TRUE(client.Send(DataRequest(1, alpha_key(), kAlphaSize, 0, 100)));
  Frame reply;
  // One reply read first proves that the tunnel is up before the signal, so the close seen at the
  // end is that of a connection in use.
  ASSERT_TRUE(client.ReadFrame(&reply));
  EXPECT_EQ(server_.child().Stop(std::chrono::seconds(5)), 0);
  EXPECT_TRUE(client.WaitForClose());
}

}  // namespace
}  // namespace tarnwick::test

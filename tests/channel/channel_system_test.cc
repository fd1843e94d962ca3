// The channel client where the system fails it: no thread or no descriptor
// to be had (each in a child process, since the limits hold for a whole
// process), a reset under a frame write; and the options its tunnel sockets
// get. Linux alone lets a test arrange these.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/system/error_code.hpp>

#include "channel/channel_test_fixture.h"
#include "channel/request_payload.h"
#include "channel/tunnel_connection.h"
#include "log/messages.h"
#include "platform/error.h"
#include "support/child_exit.h"
#include "support/eventually.h"
#include "support/process_limits.h"

namespace tarnwick::test {
namespace {

using std::chrono::milliseconds;

class ChannelLimitsTest : public ChannelClientTest {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void StartWithoutThreads() {
    TestLogger();
    const int before = ThreadBaseline();
    channel::tcp_client client(&factory_, server_.address(), 77, 4, TestOptions());
    factory_.Attach(&client);
    Status status = kStatusSuccess;
    {
      // Two of the four I/O threads can be had.
      auto allowance = ThreadAllowance::Allow(2);
      if (!allowance) ExitSetUpFailed();
      status = client.Start();
    }
    EXPECT_EQ(static_cast<uint32_t>(status),
              static_cast<uint32_t>(platform::StatusFromSystemError(platform::kErrorNotEnoughMemory)));
    EXPECT_TRUE(Eventually([&] { return ProcessThreads() == before; }, kReplyWait))
        << "an I/O thread outlived the failed start";
    EXPECT_FALSE(server_.Accept(milliseconds(200)));

    // With nothing to send on, a request ends at once, on this thread.
    EXPECT_EQ(client.Submit(&ListRecord().header, nullptr, nullptr), kStatusSuccess);
    const auto got = factory_.replies();
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].status, kStatusCancelled);
      EXPECT_EQ(got[0].thread, std::this_thread::get_id());
      EXPECT_EQ(got[0].connection, nullptr);
    }
    client.Stop();
    client.Stop();
    ExitWithTestResult();
  }

  void StartWithoutDescriptors() {
    TestLogger();
    auto options = TestOptions();
    options.retry_pause_ms = 100;
    channel::tcp_client client(&factory_, server_.address(), 77, 1, options);
    factory_.Attach(&client);
    auto attempts = [&] { return client.connection_at(0)->attempt_counter(); };
    {
      auto fill = DescriptorFill::Fill();
      if (!fill) ExitSetUpFailed();
      EXPECT_EQ(client.Start(), kStatusSuccess);
      // Each attempt fails at its socket, and the next follows the pause.
      EXPECT_TRUE(Eventually([&] { return attempts() >= 3; }, kReplyWait));
    }
    const std::string why = boost::system::error_code(EMFILE, boost::system::system_category()).message();
    const std::string line =
        Printf(log::msg::kConnOpenFailed,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(client.connection_at(0).get())),
               static_cast<unsigned>(EMFILE), why.c_str());
    EXPECT_NE(TestLogText().find(line), std::string::npos) << TestLogText();

    // With descriptors to be had again, the next attempt connects.
    auto conn = server_.Accept();
    EXPECT_TRUE(conn);
    if (conn) {
      std::string head;
      EXPECT_TRUE(conn->ReadUpgrade(&head));
      EXPECT_TRUE(Eventually([&] { return attempts() == 0; }, kReplyWait));
      EXPECT_EQ(client.Submit(&ListRecord().header, nullptr, nullptr), kStatusSuccess);
      ScriptFrame frame;
      EXPECT_TRUE(conn->ReadFrame(&frame));
      EXPECT_TRUE(conn->WriteFrame(0xFF, frame.header.id, ""));
      EXPECT_TRUE(factory_.WaitForReplies(1));
      EXPECT_EQ(factory_.replies().at(0).status, kStatusNoData);
    }
    client.Stop();
    ExitWithTestResult();
  }
};

TEST_F(ChannelLimitsTest, AnIoThreadThatCannotBeCreatedFailsTheStartAndEndsTheOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "limiting the threads needs root";
  EXPECT_EXIT(StartWithoutThreads(), testing::ExitedWithCode(0), "");
}

TEST_F(ChannelLimitsTest, ASocketThatCannotBeOpenedIsAFailedConnect) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  EXPECT_EXIT(StartWithoutDescriptors(), testing::ExitedWithCode(0), "");
}

// A reset while a long frame is being written: the write fails and is
// logged; the request is written again on the next connection, or, when it
// has expired meanwhile, fails with the connection's status.
class ChannelResetTest : public ChannelClientTest, public testing::WithParamInterface<bool> {};

TEST_P(ChannelResetTest, AFailedFrameWriteIsWrittenAgainUnlessExpired) {
  const bool expire = GetParam();
  const size_t log_start = TestLogText().size();
  auto options = TestOptions();
  options.request_expiry_ms = expire ? 100 : 60000;
  StartClient(1, 77, options);
  auto first = AcceptTunnel();
  ASSERT_TRUE(first);
  // Far more than the socket buffers hold while nothing is read.
  const std::string data(8 * 1024 * 1024, 'w');
  const auto submitted = std::chrono::steady_clock::now();
  ASSERT_EQ(client_->SubmitNamed(&NamedRecord().header, "echo", data.data(),
                                 static_cast<uint32_t>(data.size())),
            kStatusSuccess);
  const milliseconds pause(expire ? 300 : 100);
  std::this_thread::sleep_for(pause);
  first->Reset();

  const std::string format = log::msg::kSendFrameWriteFailed;
  const std::string head = Printf(format.substr(0, format.find(", %llu")).c_str(),
                                  static_cast<unsigned char>(expire ? 1 : 0));
  size_t at = std::string::npos;
  ASSERT_TRUE(Eventually(
      [&] { return (at = TestLogText().find(head, log_start)) != std::string::npos; },
      kReplyWait))
      << TestLogText().substr(log_start);
  // The line's age is the time since submission, no more than has passed
  // (give or take the tick count's millisecond).
  const auto waited = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - submitted);
  const unsigned long long age =
      std::strtoull(TestLogText().c_str() + at + head.size() + 2, nullptr, 10);
  EXPECT_GE(age + 1, static_cast<unsigned long long>(pause.count()));
  EXPECT_LE(age, static_cast<unsigned long long>(waited.count()) + 1);

  auto second = AcceptTunnel();
  ASSERT_TRUE(second);
  if (expire) {
    ASSERT_TRUE(factory_.WaitForReplies(1));
    EXPECT_EQ(factory_.replies().at(0).status, kStatusConnectionUnusable);
    EXPECT_TRUE(second->Quiet(milliseconds(200)));
    return;
  }
  ScriptFrame frame;
  ASSERT_TRUE(second->ReadFrame(&frame));
  EXPECT_EQ(frame.header.id, 1u);
  EXPECT_EQ(frame.payload.size(), channel::NamedPayloadLength(4, data.size()));
  ASSERT_TRUE(second->WriteFrame(0, 1, ""));
  ASSERT_TRUE(factory_.WaitForReplies(1));
  EXPECT_EQ(factory_.replies().at(0).status, kStatusSuccess);
}

INSTANTIATE_TEST_SUITE_P(Expiry, ChannelResetTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Expired" : "InTime";
                         });

// The descriptor of this process's socket whose local port is `port`.
int SocketOfPort(uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (entry->d_name[0] == '.' || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      continue;
    }
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) found = fd;
  }
  closedir(dir);
  return found;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

int SystemMax(const char* path) {
  std::ifstream in(path);
  int value = 0;
  in >> value;
  return value;
}

using ChannelSocketTest = ChannelClientTest;

TEST_F(ChannelSocketTest, TunnelSocketsGetTheirBuffersAndKeepAlive) {
  StartClient(1);
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  const int fd = SocketOfPort(conn->peer_port());
  ASSERT_GE(fd, 0);
  // The system keeps twice what was asked, within its own bound.
  const int send_max = SystemMax("/proc/sys/net/core/wmem_max");
  const int receive_max = SystemMax("/proc/sys/net/core/rmem_max");
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_SNDBUF), 2 * std::min(channel::kSendBufferBytes, send_max));
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_RCVBUF),
            2 * std::min(channel::kReceiveBufferBytes, receive_max));
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), static_cast<int>(channel::kKeepAliveTimeMs / 1000));
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
            static_cast<int>(channel::kKeepAliveIntervalMs / 1000));
}

}  // namespace
}  // namespace tarnwick::test

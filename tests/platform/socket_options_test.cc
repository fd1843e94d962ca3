/*
 * Sets TCP keep-alive on a real loopback connection and reads it back from the system. Times go in
 * as milliseconds and come back as whole seconds, where the system reports them at all. The
 * fixture builds the connected pair, Read() fetches the state and ExpectTimes() compares the
 * times. One test without the fixture covers the error path.
 */
#include "platform/socket_options.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TCP connection on loopback; the test works on its client side.
class SocketOptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which local_endpoint() then tells. The connect can
    // finish before accept() because the acceptor is already listening.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
  }

  TcpKeepAlive Read() {
    TcpKeepAlive k{};
    EXPECT_EQ(GetTcpKeepAlive(client_.native_handle(), &k), 0);
    return k;
  }

  // Declared before the sockets, which are built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket client_{io_};
  tcp::socket server_{io_};
};

// Wine sets the times but cannot report them; where the system reports
// them they must be the ones asked for.
void ExpectTimes(const TcpKeepAlive& k, uint32_t time_s, uint32_t interval_s) {
  EXPECT_EQ(k.time_s.has_value(), k.interval_s.has_value());
  if (k.time_s) {
    EXPECT_EQ(*k.time_s, time_s);
  }
  if (k.interval_s) {
    EXPECT_EQ(*k.interval_s, interval_s);
  }
}

TEST_F(SocketOptionsTest, KeepAliveTimesAreApplied) {
  ASSERT_EQ(SetTcpKeepAlive(client_.native_handle(), true, 30000, 30000), 0);
  TcpKeepAlive k = Read();
  EXPECT_TRUE(k.on);
  ExpectTimes(k, 30, 30);

  ASSERT_EQ(SetTcpKeepAlive(client_.native_handle(), true, 7000, 2000), 0);
  k = Read();
  EXPECT_TRUE(k.on);
  ExpectTimes(k, 7, 2);

  // The connection still carries data with keep-alive on.
  asio::write(client_, asio::buffer("ping", 4));
  char buffer[4];
  asio::read(server_, asio::buffer(buffer));
  EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST_F(SocketOptionsTest, KeepAliveCanBeSwitchedOff) {
  ASSERT_EQ(SetTcpKeepAlive(client_.native_handle(), true, 30000, 30000), 0);
  ASSERT_EQ(SetTcpKeepAlive(client_.native_handle(), false, 30000, 30000), 0);
  EXPECT_FALSE(Read().on);
}

// Part seconds round up: 1500 ms becomes 2 s and 2001 ms becomes 3 s.
TEST_F(SocketOptionsTest, PartSecondsDoNotComeEarlier) {
  ASSERT_EQ(SetTcpKeepAlive(client_.native_handle(), true, 1500, 2001), 0);
  ExpectTimes(Read(), 2, 3);
}

TEST(SocketOptionsErrorTest, ClosedSocketIsAnError) {
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  // Taken before close(), since the socket gives up its handle there.
  NativeSocket handle = s.native_handle();
  s.close();
  EXPECT_NE(SetTcpKeepAlive(handle, true, 30000, 30000), 0);
}

}  // namespace
}  // namespace tarnwick::platform

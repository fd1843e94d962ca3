// The channel client's UDP socket: datagrams in, datagrams out, and a
// start that goes on when the port is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "channel/channel_test_fixture.h"
#include "channel/socket_endpoint.h"
#include "log/messages.h"

namespace tarnwick::test {
namespace {

using boost::asio::ip::udp;

// Adds peer sockets to the client fixture. Their io_context runs only inside Receive, on the
// test's own thread, so nothing is received between calls and the datagrams wait in the socket.
class UdpServerTest : public ChannelClientTest {
 protected:
  // A peer's socket on 127.0.0.1.
  udp::socket PeerSocket() {
    // Port 0 lets the system pick a free port. The socket is bound at once, so a test can read its
    // address and have the client send there before it calls Receive.
    udp::socket socket(io_, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return socket;
  }
  // Receives one datagram within the time-out; empty when none came.
  std::string Receive(udp::socket& socket, std::chrono::milliseconds timeout = kReplyWait) {
    // Larger than any UDP payload, so no datagram is cut.
    std::string bytes(65536, '\0');
    size_t got = 0;
    bool done = false;
    udp::endpoint from;
    // The handler and the buffer refer to locals of this call, so the function must not return
    // while the receive is pending.
    socket.async_receive_from(boost::asio::buffer(bytes), from,
                              [&](const boost::system::error_code& error, size_t length) {
                                if (!error) got = length;
                                done = true;
                              });
    // An io_context that has run out of work stays stopped, and without the restart a second
    // Receive would return at once. run_for comes back as soon as the handler has run; the
    // time-out is only the upper limit.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
      // Cancelling completes the receive with an error, and the run below lets the handler finish
      // while its locals still exist.
      socket.cancel();
      io_.restart();
      io_.run();
    }
    bytes.resize(got);
    return bytes;
  }

  boost::asio::io_context io_;
};

TEST_F(UdpServerTest, ADatagramArrivesWholeWithItsSender) {
  StartClient(2);
  const uint16_t port = client_->udp().local_port();
  ASSERT_NE(port, 0);
  udp::socket peer = PeerSocket();
  std::string datagram(28, '\0');
  // The bytes lie between 0xE0 and 0xFF and all differ, so a text conversion, a sign error or a
  // changed order would show.
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(0xF0 ^ i);
  peer.send_to(boost::asio::buffer(datagram),
               udp::endpoint(boost::asio::ip::address_v4::loopback(), port));

  // The datagram comes in on its own time, and the first entry may be read only once one has
  // arrived.
  ASSERT_TRUE(factory_.WaitForDatagrams(1));
  const Datagram got = factory_.datagrams()[0];
  EXPECT_EQ(got.bytes, datagram);
  EXPECT_EQ(got.sender.v4.family, kAddressFamilyIPv4);
  EXPECT_EQ(channel::PortOf(got.sender), peer.local_endpoint().port());
  const uint8_t loopback[4] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(got.sender.v4.address, loopback, 4), 0);
}

TEST_F(UdpServerTest, SendsLeaveInOrderAndAFailedOneHoldsNothingBack) {
  StartClient(2);
  udp::socket peer = PeerSocket();
  const SocketAddress to = channel::FromEndpoint(peer.local_endpoint());
  // The IPv4 socket cannot send to an IPv6 address: that send fails.
  const SocketAddress v6 =
      channel::FromEndpoint(udp::endpoint(boost::asio::ip::address_v6::loopback(), 9));
  client_->udp().Send(to, "one", 3);
  client_->udp().Send(v6, "lost", 4);
  client_->udp().Send(to, "two", 3);
  client_->udp().Send(to, "three", 5);
  // Three separate receives also show that datagrams are not joined. "two" and "three" arriving
  // after the failed send show that the error did not stop the sends behind it.
  EXPECT_EQ(Receive(peer), "one");
  EXPECT_EQ(Receive(peer), "two");
  EXPECT_EQ(Receive(peer), "three");
  const std::string send_failed(log::msg::kUdpSendFailed);
  // Only the text before the first placeholder is searched for, since the values filled in after
  // it are not known here.
  EXPECT_NE(TestLogText().find(send_failed.substr(0, send_failed.find('%'))), std::string::npos);
}

TEST_F(UdpServerTest, APortInUseIsLoggedAndTheClientStillStarts) {
  udp::socket taken(io_, udp::endpoint(boost::asio::ip::address_v4::any(), 0));
  auto options = TestOptions();
  options.udp_port = taken.local_endpoint().port();
  StartClient(2, 77, options);
  // Port 0 tells that no socket is bound, while the client itself has started.
  EXPECT_EQ(client_->udp().local_port(), 0);

  const boost::system::error_code in_use = boost::asio::error::address_in_use;
  char line[256];
  // The whole line is built from the same format, with the system's own number and text for the
  // error, so the test does not depend on the platform's wording.
  std::snprintf(line, sizeof(line), log::msg::kUdpBindFailed, in_use.value(),
                in_use.message().c_str(), "0.0.0.0");
  EXPECT_NE(TestLogText().find(line), std::string::npos) << line;

  // The tunnel works as ever.
  auto conn = AcceptTunnel();
  ASSERT_TRUE(conn);
  ASSERT_EQ(SubmitList(), kStatusSuccess);
  ScriptFrame frame;
  ASSERT_TRUE(conn->ReadFrame(&frame));
  // The reply carries the id of the frame just read, which ties it to the submitted list.
  ASSERT_TRUE(conn->WriteFrame(0xFF, frame.header.id, ""));
  ASSERT_TRUE(factory_.WaitForReplies(1));
}

}  // namespace
}  // namespace tarnwick::test

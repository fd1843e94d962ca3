// The handshake limit of one NBD connection: a client that has not chosen an
// export within it is closed, however it trickles its bytes; one that has
// chosen in time is served however long it then stays idle. The connection
// runs on an I/O context of the test with a short limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "host/nbd/nbd_connection.h"
#include "host/nbd/nbd_protocol.h"
#include "host/nbd/nbd_wire.h"
#include "host/nbd/outstanding_reads.h"
#include "host/nbd/outstanding_reads.h"
#include "nbd/nbd_test_disks.h"
#include "nbd/raw_nbd_client.h"

namespace tarnwick::test {
namespace {

namespace nbd = host::nbd;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kLimit = 300ms;

class NbdHandshakeLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (connection_) connection_->Close();
    connection_.reset();
    work_.reset();
    thread_.join();
  }

  // A client connected to a new connection of the server's side, which has
  // sent its greeting.
  std::unique_ptr<RawNbdClient> Connect() {
    auto client = std::make_unique<RawNbdClient>();
    EXPECT_TRUE(client->Connect(acceptor_.local_endpoint().port()));
    tcp::socket socket(boost::asio::make_strand(io_));
    acceptor_.accept(socket);
    connection_ = std::make_shared<nbd::NbdConnection>(std::move(socket), &disks_.exports(),
                                                       &outstanding_, kLimit);
    connection_->Start();
    return client;
  }

  NbdTestDisks disks_{{{"disk", 131072}}, CompletionMode::kMixed};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  nbd::OutstandingReads outstanding_;
  std::shared_ptr<nbd::NbdConnection> connection_;
};

TEST_F(NbdHandshakeLimitTest, AClientThatNeverChoosesIsClosed) {
  auto client = Connect();
  uint16_t flags = 0;
  ASSERT_TRUE(client->ReadGreeting(&flags));
  std::string bytes;
  nbd::WireWriter(&bytes).U32(nbd::kClientFlagFixedNewstyle);
  bytes += OptionBytes(nbd::kOptList, "");
  // One byte every 50 ms: each keeps the connection busy, none finishes it.
  // Bounded: the whole handshake's bytes at most, about a second. Once the
  // server has closed, sending fails.
  bool refused = false;
  for (size_t i = 0; i < bytes.size() && !refused; ++i) {
    std::this_thread::sleep_for(50ms);
    refused = !client->Send(bytes.substr(i, 1));
  }
  EXPECT_TRUE(refused || client->WaitClosed(10s)) << "the trickling client was not closed";
}

TEST_F(NbdHandshakeLimitTest, AClientThatChoseInTimeIsServedWhenIdleLonger) {
  auto client = Connect();
  ASSERT_TRUE(client->Go("disk"));
  std::this_thread::sleep_for(kLimit * 3);
  ASSERT_TRUE(client->Send(RequestBytes(nbd::kCmdTrim, 5, 0, 512)));
  SimpleReply reply;
  ASSERT_TRUE(client->ReadReply({}, &reply));
  EXPECT_EQ(reply.cookie, 5u);
  EXPECT_EQ(reply.error, nbd::kErrPerm);
}

}  // namespace
}  // namespace tarnwick::test

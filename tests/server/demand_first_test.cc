// --demand-first: a connection writes the replies it owes to demand requests
// before those it owes to read-ahead (origin 2 in wire byte 3); the default
// server writes them in the order the requests came.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/server_harness.h"

namespace tarnwick::test {
namespace {

constexpr uint32_t kBlock = 131072;
// Far more read-ahead bytes than the sockets on both sides can hold: most
// of these replies wait in the server when the late request comes.
constexpr uint64_t kReadAheadRequests = 240;

// A data request with `origin` as its wire byte 3.
std::string DataRequestOf(uint8_t origin, uint64_t id, const Key& key, uint64_t offset,
                          uint32_t length) {
  std::string frame = DataRequest(id, key, kAlphaSize, offset, length);
  frame[3] = static_cast<char>(origin);
  return frame;
}

struct OrderCase {
  const char* name;
  bool demand_first;
  uint8_t late_origin;  // of the request sent after the read-ahead
  bool overtakes;       // its reply comes before most read-ahead replies
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class DemandFirstTest : public ServerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DemandFirstTest, ALateRequestsReplyComesWhereItsOriginPutsIt) {
  const OrderCase& c = GetParam();
  if (c.demand_first) {
    StartServer({"--demand-first"});
  } else {
    StartServer();
  }
  RawClient client;
  OpenTunnel(&client);
  std::string ahead;
  for (uint64_t i = 0; i < kReadAheadRequests; ++i) {
    ahead += DataRequestOf(2, 1 + i, alpha_key(), (i % 20) * kBlock, kBlock);
  }
  ASSERT_TRUE(client.Send(ahead));
  // Nothing is read yet: the server has queued the read-ahead replies once
  // it has read their requests, which it does at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  constexpr uint64_t kLateId = 5000;
  ASSERT_TRUE(client.Send(DataRequestOf(c.late_origin, kLateId, alpha_key(), 3 * kBlock + 7, 999)));

  size_t late_position = 0;
  std::vector<bool> seen(kReadAheadRequests + 1, false);
  for (size_t position = 0; position <= kReadAheadRequests; ++position) {
    Frame frame;
    ASSERT_TRUE(client.ReadFrame(&frame)) << "reply " << position;
    if (frame.id == kLateId) {
      late_position = position;
      EXPECT_EQ(frame.body, Alpha(3 * kBlock + 7, 999));
      continue;
    }
    ASSERT_GE(frame.id, 1u);
    ASSERT_LE(frame.id, kReadAheadRequests);
    EXPECT_FALSE(seen[frame.id]) << "two replies for " << frame.id;
    seen[frame.id] = true;
    // Read-ahead replies keep their own order.
    for (uint64_t earlier = 1; earlier < frame.id; ++earlier) {
      ASSERT_TRUE(seen[earlier]) << frame.id << " before " << earlier;
    }
    ASSERT_EQ(frame.body, Alpha(((frame.id - 1) % 20) * kBlock, kBlock)) << frame.id;
  }
  if (c.overtakes) {
    EXPECT_LT(late_position, kReadAheadRequests / 2);
  } else {
    EXPECT_EQ(late_position, kReadAheadRequests);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, DemandFirstTest,
    ::testing::Values(OrderCase{"DemandOvertakes", true, 0, true},
                      OrderCase{"Class254CountsAsDemand", true, 1, true},
                      OrderCase{"ReadAheadWaitsItsTurn", true, 2, false},
                      OrderCase{"InOrderByDefault", false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test

// The token that keeps the host's copies of the HTTP handlers away from a
// torn-down plug-in object.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "entry/handler_gate.h"
#include "gtest/gtest.h"

namespace tarnwick::entry {
namespace {

using namespace std::chrono_literals;

TEST(HandlerGateTest, PassesUntilRevokedAndNeverAfter) {
  HandlerGate gate;
  {
    HandlerGate::Pass pass(gate);
    EXPECT_TRUE(pass);
  }
  gate.Revoke();
  EXPECT_TRUE(gate.revoked());
  HandlerGate::Pass late(gate);
  EXPECT_FALSE(late);
  // A refused pass does not count as inside: a second revoke returns at once.
  gate.Revoke();
}

TEST(HandlerGateTest, RevokeWaitsForTheCallsInside) {
  HandlerGate gate;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> call_done{false};
  std::thread call([&] {
    HandlerGate::Pass pass(gate);
    ASSERT_TRUE(pass);
    entered.set_value();
    release.get_future().wait();
    call_done = true;
  });
  entered.get_future().wait();

  auto revoked = std::async(std::launch::async, [&] {
    gate.Revoke();
    return call_done.load();
  });
  // Revoke must still be waiting while the call is inside.
  EXPECT_EQ(revoked.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(revoked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(revoked.get());
  call.join();
}

TEST(HandlerGateTest, ManyCallersAgainstARevoke) {
  HandlerGate gate;
  std::atomic<int> inside{0};
  std::atomic<bool> after_revoke_inside{false};
  std::atomic<bool> revoked{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        HandlerGate::Pass pass(gate);
        if (!pass) continue;
        if (revoked.load()) after_revoke_inside = true;
        inside.fetch_add(1);
        inside.fetch_sub(1);
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  gate.Revoke();
  revoked = true;
  EXPECT_EQ(inside.load(), 0);
  for (auto& caller : callers) caller.join();
  EXPECT_FALSE(after_revoke_inside.load());
}

}  // namespace
}  // namespace tarnwick::entry

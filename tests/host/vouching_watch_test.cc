// The host's watch of whether the data server vouches, in process: the
// verdict of a relayed answer, and the asking thread against a stand-in for
// the relay that answers as a test says, or holds its caller.
#include "host/program/vouching_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>

#include "gtest/gtest.h"
#include "support/eventually.h"

namespace tarnwick::host {
namespace {

using namespace std::chrono_literals;

struct AnswerCase {
  const char* what;
  std::string raw;
  ServerVouches expected;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.what; }

class VouchingOfAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(VouchingOfAnswerTest, ReadsTheStatusCodeAlone) {
  EXPECT_EQ(VouchingOfAnswer(GetParam().raw), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VouchingOfAnswerTest,
    ::testing::Values(
        AnswerCase{"BadRequest", "HTTP/1.1 400 Bad Request\r\n\r\n", ServerVouches::kYes},
        AnswerCase{"BadRequestHttp10", "HTTP/1.0 400 Bad Request\r\n\r\n", ServerVouches::kYes},
        AnswerCase{"NoReason", "HTTP/1.1 400\r\n\r\n", ServerVouches::kYes},
        AnswerCase{"NotFound", "HTTP/1.1 404 Not Found\r\n\r\n", ServerVouches::kNo},
        AnswerCase{"NotAllowed", "HTTP/1.1 405 Method Not Allowed\r\n\r\n", ServerVouches::kNo},
        AnswerCase{"Ok", "HTTP/1.1 200 OK\r\n\r\n", ServerVouches::kUnknown},
        AnswerCase{"NotReady", "HTTP/1.1 503 Service Unavailable\r\n\r\n", ServerVouches::kUnknown},
        AnswerCase{"LongerCode", "HTTP/1.1 4000 X\r\n\r\n", ServerVouches::kUnknown},
        AnswerCase{"CodeNotDigits", "HTTP/1.1 4x0 X\r\n\r\n", ServerVouches::kUnknown},
        AnswerCase{"Truncated", "HTTP/1.1 40", ServerVouches::kUnknown},
        AnswerCase{"NotHttp", "SSH-2.0-x 400 \r\n", ServerVouches::kUnknown},
        AnswerCase{"Http2", "HTTP/2 400 \r\n\r\n", ServerVouches::kUnknown},
        AnswerCase{"Empty", "", ServerVouches::kUnknown}));

TEST(ServerVouchesTextTest, NamesEachValue) {
  EXPECT_STREQ(ServerVouchesText(ServerVouches::kYes), "yes");
  EXPECT_STREQ(ServerVouchesText(ServerVouches::kNo), "no");
  EXPECT_STREQ(ServerVouchesText(ServerVouches::kUnknown), "unknown");
}

// A relay that answers `next` at once, or holds its caller while `held`.
class StandInRelay {
 public:
  ServerVouches Ask() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    return next_;
  }
  void Answer(ServerVouches next) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = next;
  }
  void Hold(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  int asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  ServerVouches next_ = ServerVouches::kUnknown;
  bool held_ = false;
  int asked_ = 0;
};

VouchingWatch::Timing Timing(std::chrono::milliseconds again, std::chrono::milliseconds unknown) {
  VouchingWatch::Timing timing;
  timing.again = again;
  timing.after_unknown = unknown;
  return timing;
}

TEST(VouchingWatchTest, UnknownUntilTheFirstAnswerAndNeverWaitsForTheRelay) {
  StandInRelay relay;
  relay.Hold(true);
  relay.Answer(ServerVouches::kYes);
  VouchingWatch watch([&] { return relay.Ask(); }, Timing(1h, 1h));
  watch.Start();
  ASSERT_TRUE(test::Eventually([&] { return relay.asked() == 1; }));
  // The relay holds the asking thread; the value is there all the same.
  EXPECT_EQ(watch.Current(), ServerVouches::kUnknown);
  EXPECT_EQ(watch.answers(), 0u);
  relay.Hold(false);
  ASSERT_TRUE(test::Eventually([&] { return watch.answers() == 1; }));
  EXPECT_EQ(watch.Current(), ServerVouches::kYes);
  EXPECT_TRUE(watch.Stop());
}

TEST(VouchingWatchTest, AsksSoonerAfterAnUnknownAnswerAndTakesTheLatest) {
  StandInRelay relay;
  relay.Answer(ServerVouches::kUnknown);
  // A known answer waits an hour: a second question after it would hang the test.
  VouchingWatch watch([&] { return relay.Ask(); }, Timing(1h, 1ms));
  watch.Start();
  ASSERT_TRUE(test::Eventually([&] { return relay.asked() >= 3; }));
  EXPECT_EQ(watch.Current(), ServerVouches::kUnknown);
  relay.Answer(ServerVouches::kNo);
  ASSERT_TRUE(test::Eventually([&] { return watch.Current() == ServerVouches::kNo; }));
  const int asked = relay.asked();
  EXPECT_TRUE(watch.Stop());
  EXPECT_EQ(relay.asked(), asked);
  EXPECT_EQ(watch.Current(), ServerVouches::kNo);
}

TEST(VouchingWatchTest, AKnownAnswerGivesWayToAnUnknownOne) {
  StandInRelay relay;
  relay.Answer(ServerVouches::kYes);
  VouchingWatch watch([&] { return relay.Ask(); }, Timing(1ms, 1ms));
  watch.Start();
  ASSERT_TRUE(test::Eventually([&] { return watch.Current() == ServerVouches::kYes; }));
  relay.Answer(ServerVouches::kUnknown);
  ASSERT_TRUE(test::Eventually([&] { return watch.Current() == ServerVouches::kUnknown; }));
  EXPECT_TRUE(watch.Stop());
}

TEST(VouchingWatchTest, StopWakesAWaitingThreadAndJoinsIt) {
  StandInRelay relay;
  relay.Answer(ServerVouches::kYes);
  VouchingWatch watch([&] { return relay.Ask(); }, Timing(1h, 1h));
  watch.Start();
  ASSERT_TRUE(test::Eventually([&] { return watch.answers() == 1; }));
  // Waiting an hour before the next question; the stop does not wait for it.
  EXPECT_TRUE(watch.Stop(1h));
  EXPECT_EQ(relay.asked(), 1);
  watch.Start();  // stays stopped
  EXPECT_TRUE(watch.Stop());
  EXPECT_EQ(relay.asked(), 1);
}

TEST(VouchingWatchTest, BoundedStopLeavesAHeldQuestionAndAFullStopJoinsItLater) {
  StandInRelay relay;
  relay.Hold(true);
  VouchingWatch watch([&] { return relay.Ask(); }, Timing(1h, 1h));
  watch.Start();
  ASSERT_TRUE(test::Eventually([&] { return relay.asked() == 1; }));
  EXPECT_FALSE(watch.Stop(1ms));
  relay.Hold(false);
  ASSERT_TRUE(test::Eventually([&] { return watch.answers() == 1; }));
  EXPECT_EQ(relay.asked(), 1);
}

TEST(VouchingWatchTest, AWatchNeverStartedStopsAtOnce) {
  VouchingWatch watch([] { return ServerVouches::kYes; });
  EXPECT_TRUE(watch.Stop());
  EXPECT_EQ(watch.Current(), ServerVouches::kUnknown);
}

}  // namespace
}  // namespace tarnwick::host

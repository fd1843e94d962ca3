// GET /host/status's "server_vouches" on the real host and plug-in against
// the real data server: "yes" from a server that vouches for its blocks,
// "no" from one started with --no-digests, and "unknown" once the server
// hangs, with the status answering all the while.
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host_program/endpoint_fixture.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Far above what the status takes on a busy machine, half the relay's idle
// limit (30 s) that a question to a hung server waits for: a status that
// waited for the relay fails it.
const std::string kStatusLimit = "15";

class VouchingStatusTest : public EndpointTest {
 protected:
  // "server_vouches" of the host's status; "" when the status did not come
  // within kStatusLimit or lacks the field.
  std::string Vouches() {
    const json status = json::parse(
        Curl({"-sS", "--fail", "--max-time", kStatusLimit, host_.HttpUrl("/host/status")}),
        nullptr, false);
    if (!status.is_object() || !status["server_vouches"].is_string()) return "";
    return status["server_vouches"].get<std::string>();
  }

  // Polls until the field is `expected`; every status on the way must come
  // in time and say one of the three words.
  bool BecomesEventually(const std::string& expected, std::chrono::milliseconds limit) {
    bool all_answered = true;
    const bool reached = Eventually(
        [&] {
          const std::string vouches = Vouches();
          if (vouches != "yes" && vouches != "no" && vouches != "unknown") all_answered = false;
          if (vouches == expected || !all_answered) return true;
          std::this_thread::sleep_for(100ms);
          return false;
        },
        limit);
    EXPECT_TRUE(all_answered) << "a status came late, or without the field";
    return reached && all_answered;
  }
};

TEST_F(VouchingStatusTest, AServerThatVouchesIsSaidTo) {
  EXPECT_TRUE(BecomesEventually("yes", 20s));
}

// A server held still (SIGSTOP) takes the relay's connection and never
// answers: the relay waits for its idle limit, the status does not.
TEST_F(VouchingStatusTest, AHungServerTurnsTheAnswerUnknownAndTheStatusStillAnswers) {
  ASSERT_TRUE(BecomesEventually("yes", 20s));
  ASSERT_EQ(::kill(server_.child().pid(), SIGSTOP), 0);
  // The next question comes within 30 s and ends at the relay's 30 s idle
  // limit; every status meanwhile comes at once.
  const bool unknown = BecomesEventually("unknown", 120s);
  ::kill(server_.child().pid(), SIGCONT);
  EXPECT_TRUE(unknown);
  // Back again, the server is asked sooner than after a known answer.
  EXPECT_TRUE(BecomesEventually("yes", 30s));
}

class NoDigestsStatusTest : public VouchingStatusTest {
 protected:
  std::vector<std::string> ExtraServerArgs() const override { return {"--no-digests"}; }
};

TEST_F(NoDigestsStatusTest, AServerWithoutTheRouteIsSaidNotTo) {
  EXPECT_TRUE(BecomesEventually("no", 20s));
}

}  // namespace
}  // namespace tarnwick::test

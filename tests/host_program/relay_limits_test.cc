// The barserver relay's limits and cap on the real host, against the real
// data server with its HTTP knobs (requests never answered, answers that
// stop halfway): more relays at once than the host has handler threads,
// while the PC's own endpoints keep answering. With the production limits a
// held relay ends at the idle limit (30 s), so each case takes about that.
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host_program/host_program_fixture.h"
#include "peer/barserver_relay.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// More than the host's 8 handler threads.
constexpr size_t kRelays = 12;
// curl gives up well after the relay's own limit would have ended it.
constexpr auto kCurlLimit = peer::kRelayIdleLimit + 30s;
// Relays over the cap are answered at once; this only catches a hang, and
// stays below the idle limit so that held relays cannot end meanwhile.
constexpr auto kBusyWait = 20s;

std::string FailureBody(const std::string& text) {
  return R"({"code":"0x80070001","msg":"web access is failed:)" + text + "\"}";
}

const std::string kBusyBody = FailureBody("relay: too many relays in flight");

std::string TimedOut() {
  return boost::system::error_code(boost::asio::error::timed_out).message();
}

// One curl in the background.
struct RelayClient {
  std::string target;
  std::string body_path;
  std::unique_ptr<ChildProcess> curl;
  bool ended = false;
  int code = 0;
  double seconds = 0;
  std::string body;
};

class RelayLimitsTest : public HostProgramTest {
 protected:
  void StartWith(const std::string& knob) {
    StartServer(ThreeDisks(), 0, {knob});
    if (HasFatalFailure()) return;
    WriteIni();
    if (HasFatalFailure()) return;
    // The host's own question whether the server vouches, asked every
    // second, is held by the same server: it runs under a cap of its own and
    // takes none of the places counted here.
    StartHost({1}, {"--vouching-every", "1"});
  }

  void Launch(const std::vector<std::string>& targets) {
    for (const std::string& target : targets) {
      auto client = std::make_unique<RelayClient>();
      client->target = target;
      client->body_path = OutputPath("relay-" + std::to_string(clients_.size()));
      std::string error;
      client->curl = ChildProcess::Start(
          "curl",
          {"-s", "--max-time", std::to_string(kCurlLimit.count()), "-o", client->body_path, "-w",
           "%{http_code} %{time_total}", host_.HttpUrl(target)},
          &error);
      ASSERT_NE(client->curl, nullptr) << error;
      clients_.push_back(std::move(client));
    }
  }

  // Collects the clients that have ended; how many have.
  size_t Reap() {
    size_t ended = 0;
    for (auto& client : clients_) {
      if (!client->ended && client->curl->Wait(0ms, nullptr)) {
        client->ended = true;
        std::string written;
        client->curl->ReadAll(&written, 1s);
        const size_t blank = written.find(' ');
        if (blank != std::string::npos) {
          client->code = std::stoi(written.substr(0, blank));
          client->seconds = std::stod(written.substr(blank + 1));
        }
        client->body = ReadFileBytes(client->body_path);
      }
      if (client->ended) ++ended;
    }
    return ended;
  }

  // Starts a relay for each of `targets`, more than the host has handler
  // threads, against a server that holds them: the cap's worth are held,
  // the rest answered at once; the PC's own endpoints and a further relay
  // are answered while they are held; each held one ends at the idle limit
  // with `held_failure(target)`.
  template <typename HeldFailure>
  void HoldMoreRelaysThanHandlerThreads(const std::vector<std::string>& targets,
                                        HeldFailure held_failure) {
    ASSERT_GT(targets.size(), peer::kRelaysInFlight);
    const size_t over = targets.size() - peer::kRelaysInFlight;
    Launch(targets);
    ASSERT_TRUE(Eventually([&] { return Reap() >= over; }, kBusyWait));
    ASSERT_EQ(Reap(), over) << "a held relay ended early";
    for (const auto& client : clients_) {
      if (!client->ended) continue;
      EXPECT_EQ(client->code, 200) << client->target;
      EXPECT_EQ(client->body, kBusyBody) << client->target;
    }

    // The host still answers while the relays are held.
    const nlohmann::json status =
        nlohmann::json::parse(Curl({host_.HttpUrl("/host/status")}), nullptr, false);
    EXPECT_TRUE(status.is_object()) << "GET /host/status went unanswered";
    EXPECT_EQ(Curl({host_.HttpUrl("/VorEzoRoduvad/get_netbar_addr")}),
              "{\"code\":\"0\",\"cmd\":\"get_netbar_addr\",\"server\":\"http://" +
                  server_.address() + "\"}");
    EXPECT_EQ(Curl({host_.HttpUrl(targets.front())}), kBusyBody);
    EXPECT_EQ(Reap(), over) << "the held relays ended before the checks were done";

    for (auto& client : clients_) {
      if (client->ended) continue;
      int exit_code = -1;
      ASSERT_TRUE(client->curl->Wait(kCurlLimit + 10s, &exit_code));
      EXPECT_EQ(exit_code, 0) << client->target << ": curl gave up before the relay did";
    }
    ASSERT_EQ(Reap(), targets.size());
    size_t held = 0;
    for (const auto& client : clients_) {
      if (client->body == kBusyBody) continue;
      ++held;
      EXPECT_EQ(client->code, 200) << client->target;
      EXPECT_EQ(client->body, held_failure(client->target)) << client->target;
      EXPECT_GE(client->seconds, std::chrono::duration<double>(peer::kRelayIdleLimit).count())
          << client->target << " ended before the idle limit";
    }
    EXPECT_EQ(held, peer::kRelaysInFlight);
  }

  std::vector<std::unique_ptr<RelayClient>> clients_;
};

TEST_F(RelayLimitsTest, RequestsTheServerNeverAnswersEndAtTheIdleLimit) {
  StartWith("--http-hang");
  if (HasFatalFailure()) return;
  HoldMoreRelaysThanHandlerThreads(std::vector<std::string>(kRelays, "/barserver/api/ping"),
                                   [](const std::string&) {
                                     return FailureBody("read_until: " + TimedOut());
                                   });
}

// The stalled ping stops inside its head; the stalled bytes inside the
// body, which the client never sees.
TEST_F(RelayLimitsTest, AnswersThatStopHalfwayEndAtTheIdleLimit) {
  StartWith("--http-stall");
  if (HasFatalFailure()) return;
  const std::string ping = "/barserver/api/ping";
  std::vector<std::string> targets;
  for (size_t i = 0; i < kRelays; ++i) {
    targets.push_back(i % 2 == 0 ? ping : "/barserver/api/bytes?n=1000000");
  }
  HoldMoreRelaysThanHandlerThreads(targets, [&ping](const std::string& target) {
    return FailureBody(target == ping ? "read_until: " + TimedOut() : TimedOut());
  });
}

}  // namespace
}  // namespace tarnwick::test
